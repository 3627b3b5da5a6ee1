#pragma once
// Inline UTF-8 scanning for the naming hot path. Every render decodes its titles and path parts
// several times (cleaning, the composed-form check, trimming); decoding the well-formed one- to
// three-byte sequences here, without a call into utf8proc per character, roughly halves the cost
// of a render of a Japanese title. Anything else goes through the shared decoder.
#include <string_view>

#include "core/text.hpp"

namespace nimbrel::naming_detail {

inline char32_t next_code_point(std::string_view s, std::size_t& pos) {
  const auto b0 = static_cast<unsigned char>(s[pos]);
  if (b0 < 0x80) {
    ++pos;
    return b0;
  }
  const std::size_t left = s.size() - pos;
  if (b0 >= 0xC2 && b0 <= 0xDF && left >= 2) {
    const auto b1 = static_cast<unsigned char>(s[pos + 1]);
    if ((b1 & 0xC0) == 0x80) {
      pos += 2;
      return static_cast<char32_t>(((b0 & 0x1F) << 6) | (b1 & 0x3F));
    }
  } else if (b0 >= 0xE0 && b0 <= 0xEF && left >= 3) {
    const auto b1 = static_cast<unsigned char>(s[pos + 1]);
    const auto b2 = static_cast<unsigned char>(s[pos + 2]);
    if ((b1 & 0xC0) == 0x80 && (b2 & 0xC0) == 0x80) {
      const auto cp = static_cast<char32_t>(((b0 & 0x0F) << 12) | ((b1 & 0x3F) << 6) | (b2 & 0x3F));
      if (cp >= 0x800 && (cp < 0xD800 || cp > 0xDFFF)) {  // no overlong forms, no surrogates
        pos += 3;
        return cp;
      }
    }
  }
  return text::next_code_point(s, pos);
}

// text::is_space, asking it only about the few ranges that hold white space.
inline bool is_space(char32_t cp) {
  if (cp < 0x80) return cp == ' ' || (cp >= 0x09 && cp <= 0x0D) || (cp >= 0x1C && cp <= 0x1F);
  return (cp < 0x2060 || cp == 0x3000) && text::is_space(cp);
}

// text::trim as a view; text with no white space at either end (the usual case) is not decoded.
inline std::string_view trim_view(std::string_view s) {
  auto plain_ascii = [](char c) {
    auto u = static_cast<unsigned char>(c);
    return u >= 0x21 && u < 0x80;
  };
  if (s.empty() || (plain_ascii(s.front()) && plain_ascii(s.back()))) return s;
  std::size_t begin = 0;
  while (begin < s.size()) {
    std::size_t next = begin;
    if (!is_space(next_code_point(s, next))) break;
    begin = next;
  }
  std::size_t end = begin;
  for (std::size_t pos = begin; pos < s.size();) {
    if (!is_space(next_code_point(s, pos))) end = pos;
  }
  return s.substr(begin, end - begin);
}

}  // namespace nimbrel::naming_detail
