#pragma once
// ZIP archives through libzip: reading the ugoira frame archives safely and writing the work
// archives and EPUB books.
#include <filesystem>
#include <string>
#include <utility>
#include <vector>

namespace nimbrel {

struct ZipMember {
  std::string name;  // path inside the archive
  std::string data;
  bool stored = false;  // true: no compression (EPUB's "mimetype")
};

// The archive's bytes, members in the given order.
std::string zip_in_memory(const std::vector<ZipMember>& members);

// Writes an archive at `archive` (replacing one there) holding each file under its member name,
// deflated, in the given order. Throws std::runtime_error with libzip's message on failure.
void zip_files(const std::filesystem::path& archive,
               const std::vector<std::pair<std::string, std::filesystem::path>>& files);

// A member of an archive written to disk: the bytes of `file` when it is set, else `data`.
struct ZipDiskMember {
  std::string name;
  std::filesystem::path file;
  std::string data;
  bool stored = false;
};

// The same for members of either kind, each stored or deflated as it says. libzip writes the
// archive to a temporary file beside it and renames that into place when complete, so the name
// never shows a half-written archive.
void zip_write(const std::filesystem::path& archive, const std::vector<ZipDiskMember>& members);

// Checks every entry before writing anything: an entry that does not resolve strictly inside
// `target` (symbolic links followed) throws ValueError "动图压缩包包含非法路径：<name>". Then
// extracts all entries, never as symbolic links. An archive beyond sane bounds (entry count, sizes)
// throws ValueError "动图压缩包过大"; an unreadable one std::runtime_error.
void extract_zip(const std::filesystem::path& archive, const std::filesystem::path& target);

}  // namespace nimbrel
