#pragma once
// Paths as UTF-8 text and back. Every std::string in the server holds UTF-8, names of files and
// folders included; std::filesystem's own narrow conversions would read and write the ANSI code
// page on Windows, where a CJK title or user name then turns into question marks.
#include <filesystem>
#include <string>
#include <string_view>

namespace nimbrel {

inline std::string path_text(const std::filesystem::path& path) {
#ifdef _WIN32
  const std::u8string text = path.u8string();
  return std::string(text.begin(), text.end());
#else
  return path.native();
#endif
}

inline std::filesystem::path utf8_path(std::string_view text) {
#ifdef _WIN32
  return std::filesystem::path(std::u8string(text.begin(), text.end()));
#else
  return std::filesystem::path(text);
#endif
}

}  // namespace nimbrel
