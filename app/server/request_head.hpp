#pragma once
// The requests the waiting room answers without a thread (server/listener.hpp): a plain GET whose
// head has arrived whole. Anything this reader does not take as plain (a body, a range, an odd
// header, a line it would have to guess at) goes to httplib on a request thread, exactly as before,
// so every rule of that parse still holds for whatever is not this one common shape.
#include <optional>
#include <string_view>

namespace nimbrel {

struct PlainGet {
  std::string_view target;  // origin-form: "/" then printable ASCII but "#", at most one "?"
  // The headers the front reads; empty when absent.
  std::string_view host;
  std::string_view origin;
  std::string_view cookie;
  std::string_view if_none_match;
};

// The length of the head at the start of `bytes` (through its blank line "\r\n\r\n"); 0 while it
// is incomplete.
std::size_t head_length(std::string_view bytes);

// `head` (as head_length delimits it) when it is "GET <target> HTTP/1.1" with well-formed header
// lines, at most one of each header above and none with "%" in its value (httplib decodes those),
// and none that calls for more than a plain answer:
// Content-Length, Transfer-Encoding, Expect, Range, Upgrade, or a Connection other than keep-alive.
std::optional<PlainGet> plain_get(std::string_view head);

}  // namespace nimbrel
