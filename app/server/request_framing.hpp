#pragma once
// What the HTTP front reads of a request beyond httplib's parse of its head: how long its body
// is, whether bytes may follow the head, and the JSON body itself.
#include <httplib.h>

#include <optional>

#include "http/reply.hpp"
#include "http/request.hpp"

namespace nimbrel {

inline constexpr long long kMaxBody = 16 * 1024 * 1024;

// The request's Content-Length headers read by body_length (http/request.hpp), up to kMaxBody.
BodyLength content_length(const httplib::Request& raw);

// Whether bytes may follow the head (`length`: its content_length): a body of unknown or
// unreadable length counts.
bool announces_body(const httplib::Request& raw, const BodyLength& length);

// Reads the JSON body of `framing` bytes (the request's content_length) into req.body (an object;
// other JSON values leave it empty); returns the refusal when it is too large, cut short or not
// JSON. `consumed` tells whether the whole body was read, so the connection may serve another
// request.
std::optional<Reply> read_json_body(const BodyLength& framing, const httplib::ContentReader* reader,
                                    Request& req, bool& consumed);

}  // namespace nimbrel
