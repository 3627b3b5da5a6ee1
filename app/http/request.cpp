/*
 * Turns raw request text into checked values: the body length from its headers, and decoded text
 * and query maps from percent-encoded input. Query fields are split while still encoded and
 * decoded afterwards, and decoded text passes through a UTF-8 repair before it is returned.
 */
#include "http/request.hpp"

#include <algorithm>

#include "core/text.hpp"

namespace nimbrel {
namespace {

int hex_value(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

std::string valid_utf8(std::string raw) {
  if (text::is_valid_utf8(raw)) return raw;
  std::string out;
  out.reserve(raw.size() + 8);
  for (std::size_t pos = 0; pos < raw.size();) text::append_utf8(out, text::next_code_point(raw, pos));
  return out;
}

}  // namespace

BodyLength body_length(const std::vector<std::string>& content_lengths, bool has_transfer_encoding,
                       long long max) {
  using Kind = BodyLength::Kind;
  if (content_lengths.empty()) return {};
  if (has_transfer_encoding) return {Kind::Invalid, 0};
  const std::string value = text::trim(content_lengths.front());
  // Copies are compared as text, so "5" beside "05" is Invalid although the numbers agree.
  for (const auto& other : content_lengths) {
    if (text::trim(other) != value) return {Kind::Invalid, 0};
  }
  if (value.empty() || value.find_first_not_of("0123456789") != std::string::npos) return {Kind::Invalid, 0};
  // Leading zeros don't count towards the digit limit: "0042" has first = 2 and reads as 42. For
  // "000" the search finds nothing, and min makes first the full size, giving 0.
  const std::size_t first = std::min(value.find_first_not_of('0'), value.size());
  // Eighteen digits always fit a long long; more than that is beyond any limit of ours.
  if (value.size() - first > 18) return {Kind::TooLarge, 0};
  const long long bytes = first == value.size() ? 0 : std::stoll(value.substr(first));
  if (bytes > max) return {Kind::TooLarge, bytes};
  return {Kind::Bytes, bytes};
}

std::string percent_decode(std::string_view s, bool plus_as_space) {
  std::string out;
  out.reserve(s.size());
  for (std::size_t i = 0; i < s.size(); ++i) {
    char c = s[i];
    // An incomplete or non-hex escape stays as literal text: "%4" and "%zz" come out unchanged.
    if (c == '%' && i + 2 < s.size()) {
      int hi = hex_value(s[i + 1]);
      int lo = hex_value(s[i + 2]);
      if (hi >= 0 && lo >= 0) {
        out.push_back(static_cast<char>(hi * 16 + lo));
        i += 2;
        continue;
      }
    }
    out.push_back(plus_as_space && c == '+' ? ' ' : c);
  }
  // Repair waits for the whole string, since one character may span several escapes, as in
  // "%C3%A9".
  return valid_utf8(std::move(out));
}

QueryMap parse_query(std::string_view query) {
  QueryMap map;
  std::size_t start = 0;
  while (start <= query.size()) {
    auto end = query.find('&', start);
    if (end == std::string_view::npos) end = query.size();
    auto field = query.substr(start, end - start);
    auto eq = field.find('=');
    if (eq != std::string_view::npos) {
      // Splitting came first, so an encoded "%26" or "%3D" stays inside its value. "a=1&a=2&b=&c"
      // gives a = [1, 2] and no entry for b or c.
      auto value = percent_decode(field.substr(eq + 1), true);
      if (!value.empty()) map[percent_decode(field.substr(0, eq), true)].push_back(std::move(value));
    }
    start = end + 1;
  }
  return map;
}

}  // namespace nimbrel
