#include "server/request_head.hpp"

#include <algorithm>
#include <array>

namespace nimbrel {
namespace {

bool is_token_char(unsigned char c) {
  static constexpr std::string_view kPunctuation = "!#$%&'*+-.^_`|~";
  return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') ||
         kPunctuation.find(static_cast<char>(c)) != std::string_view::npos;
}

bool equals_ignoring_case(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    unsigned char x = static_cast<unsigned char>(a[i]);
    unsigned char y = static_cast<unsigned char>(b[i]);
    if (x >= 'A' && x <= 'Z') x = static_cast<unsigned char>(x - 'A' + 'a');
    if (y >= 'A' && y <= 'Z') y = static_cast<unsigned char>(y - 'A' + 'a');
    if (x != y) return false;
  }
  return true;
}

std::string_view trim(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t')) s.remove_suffix(1);
  return s;
}

// Headers whose presence asks for more than a plain answer, so httplib's parse and the request
// thread take the request.
constexpr std::array<std::string_view, 5> kNotPlain = {"content-length", "transfer-encoding", "expect",
                                                       "range", "upgrade"};

}  // namespace

std::size_t head_length(std::string_view bytes) {
  const auto end = bytes.find("\r\n\r\n");
  return end == std::string_view::npos ? 0 : end + 4;
}

std::optional<PlainGet> plain_get(std::string_view head) {
  if (head_length(head) != head.size()) return std::nullopt;
  head.remove_suffix(2);  // the blank line's CRLF; every line below ends in its own
  const auto line_end = head.find("\r\n");
  std::string_view line = head.substr(0, line_end);
  constexpr std::string_view kMethod = "GET ";
  constexpr std::string_view kVersion = " HTTP/1.1";
  if (!line.starts_with(kMethod) || !line.ends_with(kVersion)) return std::nullopt;
  PlainGet out;
  out.target = line.substr(kMethod.size(), line.size() - kMethod.size() - kVersion.size());
  if (out.target.empty() || out.target.front() != '/') return std::nullopt;
  // httplib cuts a target at "#" (a fragment, which browsers never send) and refuses one with a
  // second "?": its calls too.
  for (unsigned char c : out.target) {
    if (c <= 0x20 || c >= 0x7f || c == '#') return std::nullopt;
  }
  if (std::count(out.target.begin(), out.target.end(), '?') > 1) return std::nullopt;
  std::string_view rest = head.substr(line_end + 2);
  while (!rest.empty()) {
    const auto end = rest.find("\r\n");
    line = rest.substr(0, end);
    rest.remove_prefix(end + 2);
    const auto colon = line.find(':');
    if (colon == 0 || colon == std::string_view::npos) return std::nullopt;
    const std::string_view name = line.substr(0, colon);
    for (unsigned char c : name) {
      if (!is_token_char(c)) return std::nullopt;
    }
    const std::string_view value = trim(line.substr(colon + 1));
    for (unsigned char c : value) {
      if ((c < 0x20 && c != '\t') || c >= 0x7f) return std::nullopt;
    }
    for (std::string_view refused : kNotPlain) {
      if (equals_ignoring_case(name, refused)) return std::nullopt;
    }
    if (equals_ignoring_case(name, "connection")) {
      if (!equals_ignoring_case(value, "keep-alive")) return std::nullopt;
      continue;
    }
    std::string_view* field = nullptr;
    if (equals_ignoring_case(name, "host")) field = &out.host;
    if (equals_ignoring_case(name, "origin")) field = &out.origin;
    if (equals_ignoring_case(name, "cookie")) field = &out.cookie;
    if (equals_ignoring_case(name, "if-none-match")) field = &out.if_none_match;
    if (field == nullptr) continue;
    // A repeated header: which copy counts is httplib's call. So is a value with "%": httplib
    // percent-decodes header values, and both lanes must see the same Host and Origin.
    if (field->data() != nullptr || value.find('%') != std::string_view::npos) return std::nullopt;
    *field = value;
  }
  return out;
}

}  // namespace nimbrel
