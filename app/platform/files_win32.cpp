#include <windows.h>
// After windows.h:
#include <fcntl.h>
#include <io.h>
#include <sys/stat.h>

#include <cerrno>
#include <climits>
#include <random>
#include <system_error>

#include "platform/files.hpp"

namespace fs = std::filesystem;

namespace nimbrel {
namespace {

// Names longer than the classic 260-character limit reach the file system only with the "\\?\"
// prefix (a deep download folder with long titles passes it easily).
std::wstring long_path(const fs::path& path) {
  std::error_code ec;
  const fs::path full = path.is_absolute() ? path : fs::absolute(path, ec);
  const std::wstring& text = (ec ? path : full).native();
  if (text.size() < MAX_PATH - 12 || text.starts_with(L"\\\\?\\")) return text;
  std::wstring out = full.lexically_normal().native();
  for (wchar_t& c : out) {
    if (c == L'/') c = L'\\';
  }
  if (out.starts_with(L"\\\\")) return L"\\\\?\\UNC\\" + out.substr(2);
  return L"\\\\?\\" + out;
}

void set_errno_from_last_error() {
  switch (GetLastError()) {
    case ERROR_FILE_NOT_FOUND:
    case ERROR_PATH_NOT_FOUND:
      errno = ENOENT;
      break;
    case ERROR_ACCESS_DENIED:
    case ERROR_SHARING_VIOLATION:
      errno = EACCES;
      break;
    case ERROR_FILE_EXISTS:
    case ERROR_ALREADY_EXISTS:
      errno = EEXIST;
      break;
    case ERROR_DISK_FULL:
    case ERROR_HANDLE_DISK_FULL:
      errno = ENOSPC;
      break;
    default:
      errno = EIO;
  }
}

// A descriptor of the C runtime over a handle opened with every sharing mode, so that a file
// being read can still be replaced by rename (as the server's writers do).
int open_handle(const fs::path& file, DWORD access, DWORD disposition, int crt_flags) {
  HANDLE h =
      CreateFileW(long_path(file).c_str(), access, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE,
                  nullptr, disposition, FILE_ATTRIBUTE_NORMAL, nullptr);
  if (h == INVALID_HANDLE_VALUE) {
    set_errno_from_last_error();
    return -1;
  }
  const int fd = _open_osfhandle(reinterpret_cast<intptr_t>(h), crt_flags | _O_BINARY | _O_NOINHERIT);
  if (fd < 0) CloseHandle(h);
  return fd;
}

std::wstring random_letters(std::size_t n) {
  static thread_local std::mt19937_64 random{std::random_device{}()};
  static constexpr wchar_t kLetters[] = L"abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ0123456789";
  std::wstring out;
  for (std::size_t i = 0; i < n; ++i)
    out.push_back(kLetters[random() % (sizeof kLetters / sizeof(wchar_t) - 1)]);
  return out;
}

unsigned chunk(std::size_t size) { return static_cast<unsigned>(std::min<std::size_t>(size, INT_MAX)); }

}  // namespace

void throw_errno(const std::string& what) { throw std::system_error(errno, std::generic_category(), what); }

unsigned shared_file_mode() { return 0666u; }

namespace fileio {

int open_read(const fs::path& file) { return open_handle(file, GENERIC_READ, OPEN_EXISTING, _O_RDONLY); }

int create_temp(const fs::path& folder, const std::string& prefix, const std::string& suffix,
                fs::path& created) {
  // Files in the user's folders are the user's alone already; there is no mode to narrow.
  for (int attempt = 0; attempt < 100; ++attempt) {
    const fs::path candidate =
        folder / (fs::path(std::u8string(prefix.begin(), prefix.end())).native() + random_letters(6) +
                  fs::path(std::u8string(suffix.begin(), suffix.end())).native());
    const int fd = open_handle(candidate, GENERIC_READ | GENERIC_WRITE, CREATE_NEW, _O_RDWR);
    if (fd >= 0) {
      created = candidate;
      return fd;
    }
    if (errno != EEXIST) return -1;
  }
  errno = EEXIST;
  return -1;
}

fs::path create_temp_folder(const std::string& prefix) {
  const fs::path base = fs::temp_directory_path();
  for (int attempt = 0; attempt < 100; ++attempt) {
    const fs::path candidate =
        base / (fs::path(std::u8string(prefix.begin(), prefix.end())).native() + random_letters(6));
    if (CreateDirectoryW(long_path(candidate).c_str(), nullptr)) return candidate;
    if (GetLastError() != ERROR_ALREADY_EXISTS) break;
  }
  set_errno_from_last_error();
  throw_errno("cannot create a temporary folder");
}

std::FILE* open_append(const fs::path& file) { return _wfopen(long_path(file).c_str(), L"abN"); }

bool share_with_others(int) { return true; }

long long read(int fd, char* buffer, std::size_t size) { return _read(fd, buffer, chunk(size)); }

long long read_at(int fd, char* buffer, std::size_t size, std::uint64_t offset) {
  // A positioned read that leaves the descriptor's own position alone, like pread.
  const auto h = reinterpret_cast<HANDLE>(_get_osfhandle(fd));
  OVERLAPPED at{};
  at.Offset = static_cast<DWORD>(offset & 0xFFFFFFFFu);
  at.OffsetHigh = static_cast<DWORD>(offset >> 32);
  DWORD got = 0;
  if (!ReadFile(h, buffer, static_cast<DWORD>(chunk(size)), &got, &at)) {
    if (GetLastError() == ERROR_HANDLE_EOF) return 0;
    set_errno_from_last_error();
    return -1;
  }
  return got;
}

long long write(int fd, const char* data, std::size_t size) { return _write(fd, data, chunk(size)); }

// FlushFileBuffers needs write access, which a descriptor opened for reading lacks (fsync does not
// on POSIX): such a file is flushed through a second handle of its own with write access.
bool sync(int fd) {
  const auto h = reinterpret_cast<HANDLE>(_get_osfhandle(fd));
  if (h == INVALID_HANDLE_VALUE) {
    errno = EBADF;
    return false;
  }
  if (FlushFileBuffers(h)) return true;
  if (GetLastError() != ERROR_ACCESS_DENIED) {
    set_errno_from_last_error();
    return false;
  }
  HANDLE writable = ReOpenFile(h, GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, 0);
  if (writable == INVALID_HANDLE_VALUE) {
    set_errno_from_last_error();
    return false;
  }
  const bool flushed = FlushFileBuffers(writable) != 0;
  if (!flushed) set_errno_from_last_error();
  CloseHandle(writable);
  return flushed;
}

bool close(int fd) { return _close(fd) == 0; }

bool status(int fd, FileStatus& out) {
  struct _stat64 st {};
  if (_fstat64(fd, &st) != 0) return false;
  out.regular = (st.st_mode & _S_IFMT) == _S_IFREG;
  out.directory = (st.st_mode & _S_IFMT) == _S_IFDIR;
  out.size = st.st_size > 0 ? static_cast<std::uint64_t>(st.st_size) : 0;
  out.modified = static_cast<std::time_t>(st.st_mtime);
  return true;
}

// The extended form only as the argument: its lexical parts (root name, relative paths) are not
// what the rest of the server expects of a path.
void make_folders(const fs::path& folder) { fs::create_directories(fs::path(long_path(folder))); }

void make_folders(const fs::path& folder, std::error_code& ec) {
  fs::create_directories(fs::path(long_path(folder)), ec);
}

void replace(const fs::path& from, const fs::path& to, std::error_code& ec) noexcept {
  ec.clear();
  if (MoveFileExW(long_path(from).c_str(), long_path(to).c_str(),
                  MOVEFILE_REPLACE_EXISTING | MOVEFILE_WRITE_THROUGH)) {
    return;
  }
  const DWORD error = GetLastError();
  // Another volume: the caller copies instead, as it does for EXDEV elsewhere.
  ec = error == ERROR_NOT_SAME_DEVICE ? std::make_error_code(std::errc::cross_device_link)
                                      : std::error_code(static_cast<int>(error), std::system_category());
}

void replace(const fs::path& from, const fs::path& to) {
  std::error_code ec;
  replace(from, to, ec);
  if (ec) throw fs::filesystem_error("cannot replace", from, to, ec);
}

}  // namespace fileio
}  // namespace nimbrel
