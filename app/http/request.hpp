#pragma once
// An API request after preparation: decoded path, query map and JSON object body.
#include <map>
#include <string>
#include <vector>

#include "core/json.hpp"

namespace nimbrel {

using QueryMap = std::map<std::string, std::vector<std::string>>;

struct Request {
  std::string method;
  std::string target;  // the request target as received, for logs
  std::string path;    // percent-decoded, query removed
  QueryMap query;      // keys and values decoded; empty values left out
  Json body = Json::object();
  std::string remote;         // client address
  std::string if_none_match;  // the If-None-Match header, for replies that carry an ETag
  std::string cookie;         // the Cookie header (the access session, server/access_gate.*)

  // The first value of a query key, or `fallback`.
  std::string param(const std::string& key, const std::string& fallback = "") const {
    auto it = query.find(key);
    return it == query.end() || it->second.empty() ? fallback : it->second.front();
  }
  bool has_param(const std::string& key) const { return query.count(key) > 0; }
};

// What a request's Content-Length headers say of its body. Disagreeing copies, a value that is
// not a plain decimal number, or a length beside Transfer-Encoding make the request's framing
// ambiguous (the classic way to smuggle a second request past a proxy): Invalid. A length beyond
// `max` (also one too long for any integer) is TooLarge, never read as 0.
struct BodyLength {
  enum class Kind { None, Bytes, Invalid, TooLarge };
  Kind kind = Kind::None;
  long long bytes = 0;
};
BodyLength body_length(const std::vector<std::string>& content_lengths, bool has_transfer_encoding,
                       long long max);

// Percent-decoding as browsers encode: "+" becomes a blank only in query parts; byte sequences
// that are not UTF-8 decode to U+FFFD so every later step sees valid text.
std::string percent_decode(std::string_view s, bool plus_as_space);
QueryMap parse_query(std::string_view query);

}  // namespace nimbrel
