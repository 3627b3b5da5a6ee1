#include "core/files.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <fstream>
#include <system_error>

#include "core/errors.hpp"
#include "core/text.hpp"

namespace fs = std::filesystem;

namespace nimbrel {

namespace {

// Removes the temporary file unless it was renamed into place.
struct TempFile {
  std::string path;
  int fd = -1;
  ~TempFile() {
    if (fd >= 0) ::close(fd);
    if (!path.empty()) ::unlink(path.c_str());
  }
};

}  // namespace

void throw_errno(const std::string& what) { throw std::system_error(errno, std::generic_category(), what); }

unsigned shared_file_mode() {
  static const unsigned mode = [] {
    const mode_t mask = ::umask(0);
    ::umask(mask);
    return 0666u & ~static_cast<unsigned>(mask);
  }();
  return mode;
}

void write_all(int fd, std::string_view data, const std::string& what) {
  while (!data.empty()) {
    const ssize_t n = ::write(fd, data.data(), data.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      throw_errno("cannot write " + what);
    }
    data.remove_prefix(static_cast<std::size_t>(n));
  }
}

void atomic_write_with(const fs::path& path, FileAccess access, const std::function<void(int fd)>& fill) {
  fs::path folder = path.parent_path();
  if (folder.empty()) folder = ".";
  fs::create_directories(folder);
  TempFile tmp;
  std::string pattern = (folder / ".tmp-XXXXXX").string();
  tmp.fd = ::mkstemp(pattern.data());  // created 0600
  if (tmp.fd < 0) throw_errno("cannot create temporary file in " + folder.string());
  tmp.path = pattern;
  if (access == FileAccess::Shared && ::fchmod(tmp.fd, shared_file_mode()) != 0) {
    throw_errno("cannot set the mode of " + path.string());
  }
  fill(tmp.fd);
  if (::fsync(tmp.fd) != 0) throw_errno("cannot flush " + path.string());
  if (::close(tmp.fd) != 0) {
    tmp.fd = -1;
    throw_errno("cannot close " + path.string());
  }
  tmp.fd = -1;
  if (::rename(tmp.path.c_str(), path.c_str()) != 0) throw_errno("cannot replace " + path.string());
  tmp.path.clear();
}

void atomic_write_bytes(const fs::path& path, std::string_view data, FileAccess access) {
  atomic_write_with(path, access, [&](int fd) { write_all(fd, data, path.string()); });
}

void atomic_write_json(const fs::path& path, const Json& data, FileAccess access) {
  atomic_write_bytes(path, dump_pretty(data), access);
}

std::string read_file(const fs::path& path) {
  // One read into a buffer sized from fstat: files served on hot paths (cached thumbnails) must
  // not be copied a character at a time.
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) throw_errno(path.string());
  struct FdCloser {
    int fd;
    ~FdCloser() { ::close(fd); }
  } closer{fd};
  struct stat st {};
  if (::fstat(fd, &st) != 0) throw_errno(path.string());
  if (S_ISDIR(st.st_mode)) throw std::system_error(EISDIR, std::generic_category(), path.string());
  // Our files are replaced by rename, never rewritten in place, so the size read here holds.
  std::string data(st.st_size > 0 ? static_cast<std::size_t>(st.st_size) : 0, '\0');
  std::size_t got = 0;
  while (got < data.size()) {
    ssize_t n = ::read(fd, data.data() + got, data.size() - got);
    if (n < 0) {
      if (errno == EINTR) continue;
      throw_errno(path.string());
    }
    if (n == 0) break;
    got += static_cast<std::size_t>(n);
  }
  data.resize(got);
  return data;
}

Json read_json(const fs::path& path, const Json& fallback) {
  std::string data;
  try {
    data = read_file(path);
  } catch (const std::exception&) {
    return fallback;
  }
  if (!text::is_valid_utf8(data)) return fallback;
  Json parsed = parse_json(data);
  if (parsed.is_discarded()) return fallback;
  return parsed;
}

}  // namespace nimbrel
