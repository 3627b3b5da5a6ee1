#pragma once
// Small ASCII text helpers the launcher's modules share (header names, archive entry names).
#include <algorithm>
#include <cctype>
#include <string>

namespace nimbrel::launcher {

inline std::string lower(std::string text) {
  std::transform(text.begin(), text.end(), text.begin(),
                 [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  return text;
}

// Without the blanks and tabs at both ends.
inline std::string trim(const std::string& text) {
  const auto first = text.find_first_not_of(" \t");
  if (first == std::string::npos) return {};
  return text.substr(first, text.find_last_not_of(" \t") - first + 1);
}

}  // namespace nimbrel::launcher
