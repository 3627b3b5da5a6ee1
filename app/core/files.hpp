#pragma once
// Whole-file reads and atomic writes.
#include <ctime>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "core/json.hpp"
#include "platform/files.hpp"
#include "platform/utf8_paths.hpp"

namespace nimbrel {

// Writes through a ".tmp-" file in the target's folder and one rename: readers see the old or the
// new content, never a part. The temporary file is owner-only and never left behind.
// Private files (settings, caches) stay owner-only; downloaded files get the mode a program
// creating them normally would (0666 less the umask), so other users and container hosts can
// read what was downloaded.
enum class FileAccess { Private, Shared };
void atomic_write_bytes(const std::filesystem::path& path, std::string_view data,
                        FileAccess access = FileAccess::Private);
void atomic_write_json(const std::filesystem::path& path, const Json& data,
                       FileAccess access = FileAccess::Private);
// The same for content that `fill` writes to the temporary file's descriptor (a copy too large to
// hold in memory); the file is flushed to disk before the rename.
void atomic_write_with(const std::filesystem::path& path, FileAccess access,
                       const std::function<void(int fd)>& fill);
// Writes all of `data` to `fd`, retrying short writes; `what` names the file in the error.
void write_all(int fd, std::string_view data, const std::string& what);

// The file's bytes when it is a regular file modified less than `max_age_seconds` ago; nothing
// when it is missing, older, not a regular file or unreadable. One open, one status query and one
// read: the thumbnail cache's hits go through here.
std::optional<std::string> read_if_fresh(const std::filesystem::path& file, std::time_t max_age_seconds);

// The file's JSON content, or `fallback` when it is missing, unreadable or not valid UTF-8 JSON.
Json read_json(const std::filesystem::path& path, const Json& fallback = nullptr);

// Whole file into memory; throws std::system_error on failure.
std::string read_file(const std::filesystem::path& path);

}  // namespace nimbrel
