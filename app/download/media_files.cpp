#include "download/media_files.hpp"

#include <fcntl.h>
#include <stdlib.h>
#include <unistd.h>

#include <cerrno>
#include <system_error>
#include <vector>

#include "download/work_job.hpp"

namespace fs = std::filesystem;

namespace nimbrel {

namespace {

[[noreturn]] void throw_errno(const std::string& what) {
  throw std::system_error(errno, std::generic_category(), what);
}

// A name made by mkstemp beside the target; unlinked again unless it was renamed into place.
struct TempName {
  std::string path;
  ~TempName() {
    if (!path.empty()) ::unlink(path.c_str());
  }
};

void flush_to_disk(const fs::path& path) {
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) throw_errno("cannot open " + path.string());
  const int rc = ::fsync(fd);
  const int saved = errno;
  ::close(fd);
  errno = saved;
  if (rc != 0) throw_errno("cannot flush " + path.string());
}

}  // namespace

bool file_exists_nonempty(const fs::path& path) {
  std::error_code ec;
  if (!fs::is_regular_file(path, ec) || ec) return false;
  const auto size = fs::file_size(path, ec);
  return !ec && size > 0;
}

std::int64_t file_size_or_zero(const fs::path& path) {
  std::error_code ec;
  if (!fs::is_regular_file(path, ec) || ec) return 0;
  const auto size = fs::file_size(path, ec);
  return ec ? 0 : static_cast<std::int64_t>(size);
}

ScratchFolder::ScratchFolder(const std::string& prefix) {
  std::string pattern = (fs::temp_directory_path() / (prefix + "XXXXXX")).string();
  if (::mkdtemp(pattern.data()) == nullptr) throw_errno("cannot create a temporary folder");
  path_ = pattern;
}

ScratchFolder::~ScratchFolder() {
  std::error_code ec;
  fs::remove_all(path_, ec);
}

void copy_replacing(const fs::path& from, const fs::path& to) {
  fs::path folder = to.parent_path();
  if (folder.empty()) folder = ".";
  std::string pattern = (folder / ".tmp-XXXXXX").string();
  const int fd = ::mkstemp(pattern.data());
  if (fd < 0) throw_errno("cannot create temporary file in " + folder.string());
  ::close(fd);
  TempName tmp{pattern};
  fs::copy_file(from, tmp.path, fs::copy_options::overwrite_existing);
  flush_to_disk(tmp.path);
  fs::rename(tmp.path, to);
  tmp.path.clear();
}

void move_replacing(const fs::path& from, const fs::path& to) {
  std::error_code ec;
  fs::rename(from, to, ec);
  if (!ec) return;
  if (ec != std::errc::cross_device_link) throw fs::filesystem_error("cannot move file", from, to, ec);
  copy_replacing(from, to);
  fs::remove(from, ec);
}

}  // namespace nimbrel
