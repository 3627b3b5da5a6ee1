#include "download/media_files.hpp"

#include <fcntl.h>
#include <stdlib.h>
#include <unistd.h>

#include <cerrno>
#include <string_view>
#include <vector>

#include "core/util.hpp"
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
