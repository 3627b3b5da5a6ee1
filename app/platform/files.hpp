#pragma once
// File reads on the server's hot paths, done with the system's own calls.
#include <ctime>
#include <filesystem>
#include <optional>
#include <string>

namespace nimbrel {

// The file's bytes when it is a regular file modified less than `max_age_seconds` ago; nothing
// when it is missing, older, not a regular file or unreadable. One open, one status query and one
// read: the thumbnail cache's hits go through here.
std::optional<std::string> read_if_fresh(const std::filesystem::path& file, std::time_t max_age_seconds);

}  // namespace nimbrel
