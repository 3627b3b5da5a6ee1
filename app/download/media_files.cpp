#include "download/media_files.hpp"

#include <fcntl.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <string_view>
#include <vector>

#include "core/files.hpp"
#include "download/work_job.hpp"

namespace fs = std::filesystem;

namespace nimbrel {

bool file_exists_nonempty(const fs::path& path) { return file_size_or_zero(path) > 0; }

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

PartOutput::PartOutput(const fs::path& dest) : dest_(dest) {
  const fs::path folder = dest.has_parent_path() ? dest.parent_path() : fs::path(".");
  fs::create_directories(folder);
  // The extension stays last: FFmpeg chooses its output format by it.
  const std::string ext = dest.extension().string();
  std::string pattern = (folder / (".part-XXXXXX" + ext)).string();
  const int fd = ::mkstemps(pattern.data(), static_cast<int>(ext.size()));
  if (fd < 0) throw_errno("cannot create a temporary file in " + folder.string());
  path_ = pattern;
  const bool mode_set = ::fchmod(fd, shared_file_mode()) == 0;
  ::close(fd);
  if (!mode_set) throw_errno("cannot set the mode of " + path_.string());
}

PartOutput::~PartOutput() {
  if (path_.empty()) return;
  std::error_code ec;
  fs::remove(path_, ec);
}

void PartOutput::commit() {
  const int fd = ::open(path_.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) throw_errno("cannot open " + path_.string());
  const bool flushed = ::fsync(fd) == 0;
  const int flush_errno = errno;
  ::close(fd);
  if (!flushed) {
    errno = flush_errno;
    throw_errno("cannot write " + dest_.string());
  }
  if (::rename(path_.c_str(), dest_.c_str()) != 0) throw_errno("cannot replace " + dest_.string());
  path_.clear();
}

void copy_replacing(const fs::path& from, const fs::path& to) {
  const int in = ::open(from.c_str(), O_RDONLY | O_CLOEXEC);
  if (in < 0) throw_errno("cannot open " + from.string());
  try {
    atomic_write_with(to, FileAccess::Shared, [&](int out) {
      std::vector<char> buffer(1 << 16);
      for (;;) {
        const ssize_t n = ::read(in, buffer.data(), buffer.size());
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) throw_errno("cannot read " + from.string());
        if (n == 0) break;
        write_all(out, std::string_view(buffer.data(), static_cast<std::size_t>(n)), to.string());
      }
    });
  } catch (...) {
    ::close(in);
    throw;
  }
  ::close(in);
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
