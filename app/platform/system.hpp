#pragma once
// Facts the system knows about the running server: where its executable is, how much room a
// folder's disk has; the digests that name cached files (SHA-1) and the page's inline script
// (SHA-256); and what the access password needs (random bytes, PBKDF2).
#include <cstddef>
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

// The digest's bytes: 20 for SHA-1, 32 for SHA-256.
std::string sha1_digest(std::string_view data);
std::string sha256_digest(std::string_view data);

// `count` bytes from the system's cryptographic random source; throws std::runtime_error.
std::string random_bytes(std::size_t count);

// PBKDF2 with HMAC-SHA-256: `length` bytes derived from `password` and `salt`; throws
// std::runtime_error.
std::string pbkdf2_sha256(std::string_view password, std::string_view salt, unsigned iterations,
                          std::size_t length);

}  // namespace nimbrel
