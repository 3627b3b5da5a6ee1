#pragma once
// UTF-8 text helpers. "Characters" throughout the server are Unicode code points.
#include <string>
#include <string_view>

namespace nimbrel::text {

bool is_valid_utf8(std::string_view s);

// Number of code points (invalid bytes count one each).
std::size_t length(std::string_view s);

// The first `max_chars` code points of `s`.
std::string cut(std::string_view s, std::size_t max_chars);

// White space as people type it: ASCII blanks and controls plus the Unicode spaces, the
// ideographic space of CJK input methods included.
bool is_space(char32_t cp);
std::string trim(std::string_view s);

// Unicode lower-casing (simple case mapping) and NFC composition.
std::string lower(std::string_view s);
std::string ascii_lower(std::string_view s);
std::string nfc(std::string_view s);

// Decodes one code point at `pos` and advances it; invalid bytes decode as U+FFFD, one byte each.
char32_t next_code_point(std::string_view s, std::size_t& pos);
void append_utf8(std::string& out, char32_t cp);

}  // namespace nimbrel::text
