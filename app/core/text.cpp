/*
 * Walks UTF-8 text one code point at a time, with utf8proc for decoding, case mapping and
 * composition. next_code_point is the shared step: it moves the position forward even on invalid
 * bytes, so the loops built on it end for any input. ASCII bytes take a shorter path in several
 * loops and skip the library call.
 */
#include "core/text.hpp"

#include <utf8proc.h>

#include <cstdlib>
#include <memory>

namespace nimbrel::text {

// The caller keeps pos below s.size(); at the end of the text the call would still move pos one
// further.
char32_t next_code_point(std::string_view s, std::size_t& pos) {
  utf8proc_int32_t cp = 0;
  auto n = utf8proc_iterate(reinterpret_cast<const utf8proc_uint8_t*>(s.data() + pos),
                            static_cast<utf8proc_ssize_t>(s.size() - pos), &cp);
  if (n <= 0) {
    pos += 1;
    return 0xFFFD;
  }
  pos += static_cast<std::size_t>(n);
  return static_cast<char32_t>(cp);
}

void append_utf8(std::string& out, char32_t cp) {
  utf8proc_uint8_t buf[4];
  auto n = utf8proc_encode_char(static_cast<utf8proc_int32_t>(cp), buf);
  // utf8proc reports zero bytes for a value above U+10FFFF, so nothing is appended then.
  out.append(reinterpret_cast<const char*>(buf), static_cast<std::size_t>(n));
}

bool is_valid_utf8(std::string_view s) {
  std::size_t pos = 0;
  while (pos < s.size()) {
    auto c = static_cast<unsigned char>(s[pos]);
    if (c < 0x80) {
      ++pos;
      continue;
    }
    utf8proc_int32_t cp = 0;
    auto n = utf8proc_iterate(reinterpret_cast<const utf8proc_uint8_t*>(s.data() + pos),
                              static_cast<utf8proc_ssize_t>(s.size() - pos), &cp);
    // Checked here directly, because next_code_point returns U+FFFD both for invalid bytes and for
    // a genuine U+FFFD.
    if (n <= 0) return false;
    pos += static_cast<std::size_t>(n);
  }
  return true;
}

std::size_t length(std::string_view s) {
  std::size_t count = 0;
  for (std::size_t pos = 0; pos < s.size();) {
    auto c = static_cast<unsigned char>(s[pos]);
    if (c < 0x80) {
      ++pos;
    } else {
      next_code_point(s, pos);
    }
    ++count;
  }
  return count;
}

// The cut falls between code points: "aéb" cut to 2 gives "aé", which is three bytes.
std::string cut(std::string_view s, std::size_t max_chars) {
  std::size_t pos = 0;
  for (std::size_t count = 0; pos < s.size() && count < max_chars; ++count) {
    if (static_cast<unsigned char>(s[pos]) < 0x80) {
      ++pos;
    } else {
      next_code_point(s, pos);
    }
  }
  return std::string(s.substr(0, pos));
}

bool is_space(char32_t cp) {
  switch (cp) {
    case 0x09:
    case 0x0A:
    case 0x0B:
    case 0x0C:
    case 0x0D:
    case 0x1C:
    case 0x1D:
    case 0x1E:
    case 0x1F:
    case 0x20:
    case 0x85:
    case 0xA0:
    case 0x1680:
    case 0x2028:
    case 0x2029:
    case 0x202F:
    case 0x205F:
    case 0x3000:
      return true;
    default:
      return cp >= 0x2000 && cp <= 0x200A;
  }
}

std::string trim(std::string_view s) {
  std::size_t begin = 0;
  while (begin < s.size()) {
    std::size_t next = begin;
    // Decoding advances a copy of the position, so begin stays on the first non-space code point.
    if (!is_space(next_code_point(s, next))) break;
    begin = next;
  }
  std::size_t end = begin;  // one past the last non-space code point
  for (std::size_t pos = begin; pos < s.size();) {
    char32_t cp = next_code_point(s, pos);
    // end moves only past non-space code points, so inner blanks stay and trailing ones fall away.
    // Text of blanks alone leaves begin and end equal, giving an empty result.
    if (!is_space(cp)) end = pos;
  }
  return std::string(s.substr(begin, end - begin));
}

std::string lower(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  for (std::size_t pos = 0; pos < s.size();) {
    auto c = static_cast<unsigned char>(s[pos]);
    if (c < 0x80) {
      out.push_back(static_cast<char>(c >= 'A' && c <= 'Z' ? c + 32 : c));
      ++pos;
      continue;
    }
    std::size_t start = pos;
    char32_t cp = next_code_point(s, pos);
    // A genuine U+FFFD takes three bytes, so a length of one can only mean an invalid byte.
    if (cp == 0xFFFD && pos - start == 1) {
      out.push_back(s[start]);  // keep undecodable bytes as they were
      continue;
    }
    append_utf8(out, static_cast<char32_t>(utf8proc_tolower(static_cast<utf8proc_int32_t>(cp))));
  }
  return out;
}

std::string ascii_lower(std::string_view s) {
  std::string out(s);
  for (auto& c : out) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c + 32);
  }
  return out;
}

std::string nfc(std::string_view s) {
  std::string input(s);
  utf8proc_uint8_t* result = utf8proc_NFC(reinterpret_cast<const utf8proc_uint8_t*>(input.c_str()));
  // utf8proc returns null on failure, for instance on invalid UTF-8; the text then comes back
  // unchanged.
  if (result == nullptr) return input;
  // The library allocates the result with malloc and leaves freeing it to the caller.
  std::unique_ptr<utf8proc_uint8_t, decltype(&std::free)> holder(result, &std::free);
  return std::string(reinterpret_cast<const char*>(result));
}

}  // namespace nimbrel::text
