#pragma once
// Small helpers shared by the whole server: tolerant readers of request and file values, paths
// under the download root, atomic file writes and formatting for people.
#include <algorithm>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "core/json.hpp"

namespace nimbrel {

// Seconds since the Unix epoch.
double now_ts();

// Tolerant readers: anything unreadable gives the default. parse_int reads integers of any
// length, saturating at the 64-bit bounds.
std::optional<long long> parse_int(const Json& value, std::optional<long long> fallback = std::nullopt);
bool parse_bool(const Json& value, bool fallback = false);
// A value as an integer: numbers truncated, booleans 1/0, decimal text read, else the fallback.
long long to_int(const Json& value, long long fallback = 0);
// Truth as pixiv's replies and loosely typed records use it: null, false, 0, "" and empty
// containers are false.
bool truthy(const Json& value);
std::optional<double> parse_float(const Json& value, std::optional<double> fallback = std::nullopt);

// max(low, min(high, value)) in exactly this order, so NaN lands on `high`.
template <typename T>
T clamp(T value, T low, T high) {
  return std::max(low, std::min(high, value));
}

// Validates a path relative to a root and returns it with "/" separators; throws ValueError.
std::string safe_relpath(const Json& relpath);
std::string safe_relpath(std::string_view relpath);
inline std::string safe_relpath(const std::string& relpath) {
  return safe_relpath(std::string_view(relpath));
}
inline std::string safe_relpath(const char* relpath) { return safe_relpath(std::string_view(relpath)); }

// `relpath` inside `root`, refusing anything that leaves the root, symbolic links included;
// throws ValueError. The result is the joined path, not the resolved one.
std::filesystem::path safe_join(const std::filesystem::path& root, std::string_view relpath);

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

// std::system_error from errno, with `what` as its text.
[[noreturn]] void throw_errno(const std::string& what);

// 0666 less the process umask, read once (main calls it before any thread starts, since reading the
// umask means setting it for a moment).
unsigned shared_file_mode();

// The file's JSON content, or `fallback` when it is missing, unreadable or not valid UTF-8 JSON.
Json read_json(const std::filesystem::path& path, const Json& fallback = nullptr);

// Whole file into memory; throws std::system_error on failure.
std::string read_file(const std::filesystem::path& path);

std::string human_size(const Json& num);
std::string mask_secret(std::string_view value, std::size_t keep = 4);

}  // namespace nimbrel
