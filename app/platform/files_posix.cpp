/*
 * Carries out the file calls on POSIX descriptors, leaving the cause of a failure in errno, where
 * throw_errno picks it up; folders and renames go through std::filesystem instead. A file from
 * create_temp stays owner-only until share_with_others widens it to the mode that shared_file_mode
 * worked out on its first call.
 */
#include <fcntl.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <system_error>

#include "platform/files.hpp"

namespace fs = std::filesystem;

namespace nimbrel {

void throw_errno(const std::string& what) { throw std::system_error(errno, std::generic_category(), what); }

unsigned shared_file_mode() {
  // The static keeps the first result, so a later change of the umask goes unnoticed. A mask of
  // 022 gives 0644.
  static const unsigned mode = [] {
    const mode_t mask = ::umask(0);
    ::umask(mask);
    return 0666u & ~static_cast<unsigned>(mask);
  }();
  return mode;
}

namespace fileio {

int open_read(const fs::path& file) { return ::open(file.c_str(), O_RDONLY | O_CLOEXEC); }

int create_temp(const fs::path& folder, const std::string& prefix, const std::string& suffix,
                fs::path& created) {
  std::string pattern = (folder / (prefix + "XXXXXX" + suffix)).string();
  // The suffix length tells mkostemps where the six X's end; it replaces them in place, so
  // `pattern` then holds the real name.
  const int fd = ::mkostemps(pattern.data(), static_cast<int>(suffix.size()), O_CLOEXEC);  // 0600
  if (fd >= 0) created = pattern;
  return fd;
}

fs::path create_temp_folder(const std::string& prefix) {
  std::string pattern = (fs::temp_directory_path() / (prefix + "XXXXXX")).string();
  if (::mkdtemp(pattern.data()) == nullptr) throw_errno("cannot create a temporary folder");
  return pattern;
}

std::FILE* open_append(const fs::path& file) { return std::fopen(file.c_str(), "abe"); }

bool share_with_others(int fd) { return ::fchmod(fd, shared_file_mode()) == 0; }

// May return fewer bytes than asked, and 0 at end of file, so a caller that needs them all must
// loop.
long long read(int fd, char* buffer, std::size_t size) {
  for (;;) {
    const ssize_t n = ::read(fd, buffer, size);
    if (n >= 0 || errno != EINTR) return n;
  }
}

long long read_at(int fd, char* buffer, std::size_t size, std::uint64_t offset) {
  for (;;) {
    const ssize_t n = ::pread(fd, buffer, size, static_cast<off_t>(offset));
    if (n >= 0 || errno != EINTR) return n;
  }
}

long long write(int fd, const char* data, std::size_t size) {
  for (;;) {
    const ssize_t n = ::write(fd, data, size);
    if (n >= 0 || errno != EINTR) return n;
  }
}

bool sync(int fd) { return ::fsync(fd) == 0; }

// Not retried on EINTR: Linux has already freed the number, and a second close could hit a
// descriptor another thread just opened.
bool close(int fd) { return ::close(fd) == 0; }

bool status(int fd, FileStatus& out) {
  struct stat st {};
  if (::fstat(fd, &st) != 0) return false;
  out.regular = S_ISREG(st.st_mode);
  out.directory = S_ISDIR(st.st_mode);
  out.size = st.st_size > 0 ? static_cast<std::uint64_t>(st.st_size) : 0;
  out.modified = st.st_mtime;
  return true;
}

void make_folders(const fs::path& folder) { fs::create_directories(folder); }

void make_folders(const fs::path& folder, std::error_code& ec) { fs::create_directories(folder, ec); }

// Does not copy between file systems: rename fails there with EXDEV.
void replace(const fs::path& from, const fs::path& to) { fs::rename(from, to); }

void replace(const fs::path& from, const fs::path& to, std::error_code& ec) noexcept {
  fs::rename(from, to, ec);
}

}  // namespace fileio
}  // namespace nimbrel
