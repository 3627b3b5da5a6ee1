#pragma once
// Paths under the download root: every relative path that comes from outside (requests, naming
// rules, stored records) goes through these before it touches the disk.
#include <filesystem>
#include <string>
#include <string_view>

#include "core/json.hpp"
#include "platform/utf8_paths.hpp"

namespace nimbrel {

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

}  // namespace nimbrel
