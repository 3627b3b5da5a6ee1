/*
 * Reads whole files, and writes them so that readers find either the old content or the new. Every
 * atomic write goes through atomic_write_with, which fills a temporary file, flushes and closes
 * it, then puts it in place of the target; a failure before that step leaves the target untouched.
 * read_file throws on failure, while read_if_fresh and read_json return nothing or the fallback.
 */
#include "core/files.hpp"

#include <cerrno>
#include <fstream>
#include <system_error>
#include <utility>

#include "core/errors.hpp"
#include "core/paths.hpp"
#include "core/text.hpp"

namespace fs = std::filesystem;

namespace nimbrel {

namespace {

// Removes the temporary file unless it was renamed into place.
struct TempFile {
  fs::path path;
  int fd = -1;
  ~TempFile() {
    // Closed before the removal, since some systems refuse to delete an open file.
    if (fd >= 0) fileio::close(fd);
    std::error_code ec;
    if (!path.empty()) fs::remove(path, ec);
  }
};

}  // namespace

void write_all(int fd, std::string_view data, const std::string& what) {
  while (!data.empty()) {
    const long long n = fileio::write(fd, data.data(), data.size());
    if (n < 0) throw_errno("cannot write " + what);
    // A write may take fewer bytes than offered; the rest goes into the next round.
    data.remove_prefix(static_cast<std::size_t>(n));
  }
}

void atomic_write_with(const fs::path& path, FileAccess access, const std::function<void(int fd)>& fill) {
  fs::path folder = path.parent_path();
  // A bare file name has no parent. The temporary file must share the target's folder, because a
  // rename cannot cross file systems.
  if (folder.empty()) folder = ".";
  fileio::make_folders(folder);
  TempFile tmp;
  tmp.fd = fileio::create_temp(folder, ".tmp-", "", tmp.path);  // owner-only
  if (tmp.fd < 0) throw_errno("cannot create temporary file in " + path_text(folder));
  if (access == FileAccess::Shared && !fileio::share_with_others(tmp.fd)) {
    throw_errno("cannot set the mode of " + path_text(path));
  }
  fill(tmp.fd);
  // Flushed before the rename, so that a crash cannot leave the final name on data that never
  // reached the disk.
  if (!fileio::sync(tmp.fd)) throw_errno("cannot flush " + path_text(path));
  // The descriptor is set to -1 before the result is checked, so the destructor does not close it
  // twice if this throws.
  if (!fileio::close(std::exchange(tmp.fd, -1))) throw_errno("cannot close " + path_text(path));
  fileio::replace(tmp.path, path);
  tmp.path.clear();
}

void atomic_write_bytes(const fs::path& path, std::string_view data, FileAccess access) {
  atomic_write_with(path, access, [&](int fd) { write_all(fd, data, path_text(path)); });
}

void atomic_write_json(const fs::path& path, const Json& data, FileAccess access) {
  atomic_write_bytes(path, dump_pretty(data), access);
}

std::string read_file(const fs::path& path) {
  // One read into a buffer sized from the file's status: files served on hot paths (cached
  // thumbnails) must not be copied a character at a time.
  const int fd = fileio::open_read(path);
  if (fd < 0) throw_errno(path_text(path));
  struct FdCloser {
    int fd;
    ~FdCloser() { fileio::close(fd); }
  } closer{fd};
  fileio::FileStatus st;
  if (!fileio::status(fd, st)) throw_errno(path_text(path));
  // Opening a folder can succeed on some systems, so it is refused explicitly.
  if (st.directory) throw std::system_error(EISDIR, std::generic_category(), path_text(path));
  // Our files are replaced by rename, never rewritten in place, so the size read here holds.
  std::string data(static_cast<std::size_t>(st.size), '\0');
  std::size_t got = 0;
  while (got < data.size()) {
    const long long n = fileio::read(fd, data.data() + got, data.size() - got);
    if (n < 0) throw_errno(path_text(path));
    if (n == 0) break;
    got += static_cast<std::size_t>(n);
  }
  // Trims the unused zero bytes if the file ended before the expected size.
  data.resize(got);
  return data;
}

std::optional<std::string> read_if_fresh(const fs::path& file, std::time_t max_age_seconds) {
  const int fd = fileio::open_read(file);
  if (fd < 0) return std::nullopt;
  std::optional<std::string> out;
  fileio::FileStatus st;
  // The limit is exclusive: with a maximum age of 60, a file aged 59 seconds is read and one aged
  // 60 is not.
  if (fileio::status(fd, st) && st.regular && std::time(nullptr) - st.modified < max_age_seconds) {
    std::string data(static_cast<std::size_t>(st.size), '\0');
    std::size_t got = 0;
    while (got < data.size()) {
      const long long n = fileio::read(fd, data.data() + got, data.size() - got);
      if (n <= 0) break;
      got += static_cast<std::size_t>(n);
    }
    // A short read gives nullopt, never a truncated file.
    if (got == data.size()) out = std::move(data);
  }
  fileio::close(fd);
  return out;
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
  // parse_json marks bad input with a discarded value, which must not reach the caller.
  if (parsed.is_discarded()) return fallback;
  return parsed;
}

}  // namespace nimbrel
