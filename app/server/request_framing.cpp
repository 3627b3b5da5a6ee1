/*
 * Judges how a request's body is framed and reads it as JSON. content_length gives the verdict
 * that the other two functions take, so it comes first. read_json_body then fills req.body or
 * returns the refusal to send.
 */
#include "server/request_framing.hpp"

#include <string>
#include <vector>

#include "core/text.hpp"

namespace nimbrel {

BodyLength content_length(const httplib::Request& raw) {
  std::vector<std::string> values;
  const std::size_t n = raw.get_header_value_count("Content-Length");
  for (std::size_t i = 0; i < n; ++i) values.push_back(raw.get_header_value("Content-Length", i));
  return body_length(values, raw.has_header("Transfer-Encoding"), kMaxBody);
}

bool announces_body(const httplib::Request& raw, const BodyLength& length) {
  if (raw.has_header("Transfer-Encoding")) return true;
  return length.kind != BodyLength::Kind::None &&
         (length.kind != BodyLength::Kind::Bytes || length.bytes != 0);
}

std::optional<Reply> read_json_body(const BodyLength& framing, const httplib::ContentReader* reader,
                                    Request& req, bool& consumed) {
  if (framing.kind == BodyLength::Kind::TooLarge) return error_json("请求体过大", 413);
  const long long length = framing.bytes;
  if (length <= 0 || reader == nullptr) return std::nullopt;  // req.body stays the empty object
  std::string data;
  data.reserve(static_cast<std::size_t>(length));
  bool complete = (*reader)([&](const char* chunk, std::size_t n) {
    // Stops the reader before more than the announced bytes are stored; the size test below
    // catches a body that falls short.
    if (data.size() + n > static_cast<std::size_t>(length)) return false;
    data.append(chunk, n);
    return true;
  });
  if (!complete || data.size() != static_cast<std::size_t>(length))
    return error_json("请求体不是合法 JSON", 400);
  // Set before the parse: malformed JSON has still been read to its end, so the next request
  // starts at the right byte.
  consumed = true;
  Json parsed = text::is_valid_utf8(data) ? parse_json(data) : Json(Json::value_t::discarded);
  if (parsed.is_discarded()) return error_json("请求体不是合法 JSON", 400);
  if (parsed.is_object()) req.body = std::move(parsed);
  return std::nullopt;
}

}  // namespace nimbrel
