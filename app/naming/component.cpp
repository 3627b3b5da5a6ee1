// Cleaning one path component for Windows file systems, and emoji removal. Both run for several
// values of every render, so they work in one pass over the text and skip the Unicode
// normalisation when the text is already in its composed form.
#include <array>
#include <string_view>

#include "core/text.hpp"
#include "naming/naming.hpp"
#include "naming/utf8_scan.hpp"

namespace nimbrel {
namespace {

using naming_detail::next_code_point;

// Code points that are their own NFC form and never combine with a neighbour (canonical combining
// class 0, quick-check "yes"): text made only of them is already NFC. Covers ASCII, Latin-1,
// kana, CJK ideographs, Hangul syllables and full-width forms, i.e. nearly every title and name.
bool composed_starter(char32_t cp) {
  return cp < 0x0300 || (cp >= 0x3000 && cp <= 0x3029) || (cp >= 0x3030 && cp <= 0x3098) ||
         (cp >= 0x309B && cp <= 0x30FF) || (cp >= 0x4E00 && cp <= 0x9FFF) || (cp >= 0xAC00 && cp <= 0xD7A3) ||
         (cp >= 0xFF00 && cp <= 0xFFEF);
}

bool surely_nfc(std::string_view s) {
  for (std::size_t pos = 0; pos < s.size();) {
    if (static_cast<unsigned char>(s[pos]) < 0x80) {
      ++pos;
      continue;
    }
    if (!composed_starter(next_code_point(s, pos))) return false;
  }
  return true;
}

bool forbidden_ascii(unsigned char c) {
  switch (c) {
    // clang-format off
    case '<': case '>': case ':': case '"': case '\\': case '|': case '?': case '*': case '/':
      return true;
    // clang-format on
    default:
      return c < 0x20 || c == 0x7F;
  }
}

bool is_device_name(std::string_view s) {
  static constexpr std::array<std::string_view, 4> kPlain = {"CON", "PRN", "AUX", "NUL"};
  auto upper = [](char c) { return c >= 'a' && c <= 'z' ? static_cast<char>(c - 32) : c; };
  if (s.size() == 3) {
    for (auto name : kPlain) {
      if (upper(s[0]) == name[0] && upper(s[1]) == name[1] && upper(s[2]) == name[2]) return true;
    }
    return false;
  }
  if (s.size() != 4 || s[3] < '1' || s[3] > '9') return false;
  std::string_view stem = s.substr(0, 3);
  auto is = [&](std::string_view name) {
    return upper(stem[0]) == name[0] && upper(stem[1]) == name[1] && upper(stem[2]) == name[2];
  };
  return is("COM") || is("LPT");
}

bool is_emoji(char32_t cp) {
  return (cp >= 0x1F000 && cp <= 0x1FAFF) || (cp >= 0x2600 && cp <= 0x27BF) || cp == 0xFE0F;
}

void strip_trailing_spaces_and_dots(std::string& s) {
  while (!s.empty() && (s.back() == ' ' || s.back() == '.')) s.pop_back();
}

}  // namespace

std::string sanitize_component(std::string_view input, std::size_t max_len) {
  std::string normalized;
  std::string_view s = input;
  if (!surely_nfc(input)) {
    normalized = text::nfc(input);
    s = normalized;
  }

  // Forbidden characters become "_" and every run of white space one blank; the leading blanks
  // are never written and a trailing one is dropped below.
  std::string out;
  out.reserve(s.size());
  bool pending_space = false;
  for (std::size_t pos = 0; pos < s.size();) {
    const auto byte = static_cast<unsigned char>(s[pos]);
    if (byte < 0x80) {
      ++pos;
      if (byte == ' ') {
        pending_space = !out.empty();
        continue;
      }
      if (pending_space) out.push_back(' ');
      pending_space = false;
      out.push_back(forbidden_ascii(byte) ? '_' : static_cast<char>(byte));
      continue;
    }
    const std::size_t start = pos;
    const char32_t cp = next_code_point(s, pos);
    if (naming_detail::is_space(cp)) {
      pending_space = !out.empty();
      continue;
    }
    if (pending_space) out.push_back(' ');
    pending_space = false;
    if (cp == 0xFFFD && pos - start == 1) {
      // An undecodable byte stays visible as U+FFFD rather than making the name invalid UTF-8.
      text::append_utf8(out, cp);
    } else {
      out.append(s.substr(start, pos - start));
    }
  }

  // Dots at both ends go after the blanks (". a ." keeps its inner blanks as " a ").
  std::size_t begin = 0;
  std::size_t end = out.size();
  while (begin < end && out[begin] == '.') ++begin;
  while (end > begin && out[end - 1] == '.') --end;
  if (begin != 0 || end != out.size()) out = out.substr(begin, end - begin);

  if (is_device_name(out)) out = "_" + out;
  if (out.size() > max_len && text::length(out) > max_len) {
    out = text::cut(out, max_len);
    strip_trailing_spaces_and_dots(out);
  }
  if (out.empty()) out.push_back('_');
  return out;
}

std::string remove_emoji(std::string_view s) {
  // Every emoji starts with one of these lead bytes (U+2600–U+27BF: E2; U+FE0F: EF; planes above: F0).
  if (s.find_first_of("\xE2\xEF\xF0") == std::string_view::npos) return std::string(s);
  std::string out;
  out.reserve(s.size());
  for (std::size_t pos = 0; pos < s.size();) {
    const std::size_t start = pos;
    if (static_cast<unsigned char>(s[pos]) < 0x80) {
      ++pos;
    } else if (is_emoji(next_code_point(s, pos))) {
      continue;
    }
    out.append(s.substr(start, pos - start));
  }
  return out;
}

}  // namespace nimbrel
