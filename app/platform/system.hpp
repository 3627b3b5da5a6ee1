#pragma once
// Facts the system knows about the running server: where its executable is, how much room a
// folder's disk has, and the SHA-1 digest that names cached files.
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

namespace nimbrel {

// An environment variable's value as UTF-8 text; nothing when it is not set.
std::optional<std::string> environment_value(const char* name);

// The running executable's full path; empty when the system cannot say.
std::filesystem::path executable_path();

struct DiskSpace {
  std::uint64_t total = 0;
  std::uint64_t free = 0;       // free blocks, those kept for the administrator included
  std::uint64_t available = 0;  // what this user may still write
};
// Nothing when the folder's disk cannot be queried.
std::optional<DiskSpace> disk_space(const std::filesystem::path& folder);

// The 20 bytes of the SHA-1 digest of `data`.
std::string sha1_digest(std::string_view data);

}  // namespace nimbrel
