#pragma once
// Small helpers the harnesses share: reading the input as text, splitting it into fields, and one
// scratch folder per process for the parsers that write files.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <string_view>

#include "../unit/test_support.hpp"

namespace nimbrel::fuzz {

inline std::string_view text_of(const std::uint8_t* data, std::size_t size) {
  return {reinterpret_cast<const char*>(data), size};
}

// The text up to the first line break, removed from `rest`; all of it when there is none. Seeds
// stay readable: the first lines carry the small fields, the rest the document.
inline std::string_view take_line(std::string_view& rest) {
  const std::size_t end = rest.find('\n');
  const std::string_view line = rest.substr(0, end);
  rest = end == std::string_view::npos ? std::string_view() : rest.substr(end + 1);
  return line;
}

// A failed invariant: abort, so that libFuzzer keeps the input and the replay test fails.
inline void check(bool ok) {
  if (!ok) std::abort();
}

// Lives until the process ends; harnesses make fresh folders inside it as they need.
inline const std::filesystem::path& scratch_folder() {
  static testing::TempDir folder;
  return folder.path();
}

}  // namespace nimbrel::fuzz
