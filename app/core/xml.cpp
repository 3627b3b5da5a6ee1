/*
 * Makes one pass over the text, turning the five markup characters into entities and filtering the
 * rest by code point, so the result fits element text and quoted attributes alike.
 */
#include "core/xml.hpp"

#include "core/text.hpp"

namespace nimbrel {

namespace {

bool xml_keeps(char32_t cp) {
  if (cp == '\t' || cp == '\n' || cp == '\r') return true;
  if (cp < 0x20 || (cp >= 0x7F && cp <= 0x9F)) return false;
  if (cp >= 0xD800 && cp <= 0xDFFF) return false;
  return cp != 0xFFFE && cp != 0xFFFF;
}

}  // namespace

std::string xml_escape(std::string_view s) {
  std::string out;
  out.reserve(s.size() + s.size() / 8);
  std::size_t pos = 0;
  while (pos < s.size()) {
    const char c = s[pos];
    // clang-format off
    switch (c) {
      case '&': out += "&amp;"; ++pos; continue;
      case '<': out += "&lt;"; ++pos; continue;
      case '>': out += "&gt;"; ++pos; continue;
      case '"': out += "&quot;"; ++pos; continue;
      case '\'': out += "&#x27;"; ++pos; continue;
      default: break;
    }
    // clang-format on
    const std::size_t start = pos;
    // Moves pos past the character, so the bytes from start to pos can be copied unchanged.
    // Multi-byte characters get here because their bytes are 0x80 or above and match no case.
    const char32_t cp = text::next_code_point(s, pos);
    if (!xml_keeps(cp)) continue;
    if (cp == 0xFFFD) {
      text::append_utf8(out, cp);  // an invalid byte, or the replacement character itself
    } else {
      out.append(s, start, pos - start);
    }
  }
  return out;
}

}  // namespace nimbrel
