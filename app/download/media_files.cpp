/*
 * Puts finished files in place by rename: the bytes gather under a temporary name, and the last
 * step swaps that name over the destination. PartOutput lends its temporary path to an outside
 * program and waits for commit(), while move_replacing tries the rename first and needs
 * copy_replacing when source and destination lie on different file systems.
 */
#include "download/media_files.hpp"

#include <cerrno>
#include <string_view>
#include <vector>

#include "core/files.hpp"
#include "download/work_job.hpp"

namespace fs = std::filesystem;

namespace nimbrel {

bool file_exists_nonempty(const fs::path& path) { return file_size_or_zero(path) > 0; }

// A missing path, a folder and a failed query all give 0, so callers cannot tell them from an
// empty file.
std::int64_t file_size_or_zero(const fs::path& path) {
  std::error_code ec;
  if (!fs::is_regular_file(path, ec) || ec) return 0;
  const auto size = fs::file_size(path, ec);
  return ec ? 0 : static_cast<std::int64_t>(size);
}

ScratchFolder::ScratchFolder(const std::string& prefix) : path_(fileio::create_temp_folder(prefix)) {}

ScratchFolder::~ScratchFolder() {
  std::error_code ec;
  fs::remove_all(path_, ec);
}

PartOutput::PartOutput(const fs::path& dest) : dest_(dest) {
  // A bare name such as "a.mp4" has no parent, so the temporary file goes into the current folder.
  const fs::path folder = dest.has_parent_path() ? dest.parent_path() : fs::path(".");
  fileio::make_folders(folder);
  // The extension stays last: FFmpeg chooses its output format by it.
  const int fd = fileio::create_temp(folder, ".part-", path_text(dest.extension()), path_);
  if (fd < 0) throw_errno("cannot create a temporary file in " + path_text(folder));
  const bool mode_set = fileio::share_with_others(fd);
  fileio::close(fd);
  if (!mode_set) throw_errno("cannot set the mode of " + path_text(path_));
}

PartOutput::~PartOutput() {
  if (path_.empty()) return;
  std::error_code ec;
  fs::remove(path_, ec);
}

void PartOutput::commit() {
  const int fd = fileio::open_read(path_);
  if (fd < 0) throw_errno("cannot open " + path_text(path_));
  const bool flushed = fileio::sync(fd);
  // close() may overwrite errno, so the flush error is kept for throw_errno.
  const int flush_errno = errno;
  fileio::close(fd);
  if (!flushed) {
    errno = flush_errno;
    throw_errno("cannot write " + path_text(dest_));
  }
  fileio::replace(path_, dest_);
  // Cleared after the rename succeeds; if replace throws, the destructor still removes the
  // temporary file.
  path_.clear();
}

void copy_replacing(const fs::path& from, const fs::path& to) {
  const int in = fileio::open_read(from);
  if (in < 0) throw_errno("cannot open " + path_text(from));
  try {
    atomic_write_with(to, FileAccess::Shared, [&](int out) {
      std::vector<char> buffer(1 << 16);
      for (;;) {
        const long long n = fileio::read(in, buffer.data(), buffer.size());
        if (n < 0) throw_errno("cannot read " + path_text(from));
        if (n == 0) break;
        write_all(out, std::string_view(buffer.data(), static_cast<std::size_t>(n)), path_text(to));
      }
    });
  } catch (...) {
    fileio::close(in);
    throw;
  }
  fileio::close(in);
}

void move_replacing(const fs::path& from, const fs::path& to) {
  std::error_code ec;
  fileio::replace(from, to, ec);
  if (!ec) return;
  if (ec != std::errc::cross_device_link) throw fs::filesystem_error("cannot move file", from, to, ec);
  copy_replacing(from, to);
  // The copy is already in place, so a source that cannot be removed is not reported as a failure.
  fs::remove(from, ec);
}

}  // namespace nimbrel
