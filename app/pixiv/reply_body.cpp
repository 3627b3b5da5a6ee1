#include "pixiv/reply_body.hpp"

#include <zlib.h>

#include "core/text.hpp"
#include "core/values.hpp"

namespace nimbrel {

std::optional<std::string> gunzip(std::string_view body) {
  z_stream zs{};
  // 16 + MAX_WBITS: expect the gzip wrapper, not a bare zlib stream.
  if (inflateInit2(&zs, 16 + MAX_WBITS) != Z_OK) return std::nullopt;
  std::string out;
  zs.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(body.data()));
  zs.avail_in = static_cast<uInt>(body.size());
  char buffer[65536];
  int rc = Z_OK;
  for (;;) {
    zs.next_out = reinterpret_cast<Bytef*>(buffer);
    zs.avail_out = sizeof buffer;
    rc = inflate(&zs, Z_NO_FLUSH);
    out.append(buffer, sizeof buffer - zs.avail_out);
    if (rc == Z_STREAM_END) {
      if (zs.avail_in == 0) break;
      // Another gzip member follows.
      if (inflateReset(&zs) != Z_OK) break;
      continue;
    }
    if (rc != Z_OK) break;
    if (zs.avail_in == 0 && zs.avail_out != 0) {
      rc = Z_DATA_ERROR;  // the stream ended early
      break;
    }
  }
  inflateEnd(&zs);
  if (rc != Z_STREAM_END) return std::nullopt;
  return out;
}

std::string decode_body(std::string body, std::string_view content_encoding) {
  if (text::ascii_lower(text::trim(content_encoding)) != "gzip") return body;
  if (auto plain = gunzip(body)) return std::move(*plain);
  return body;
}

std::string utf8_replacing(std::string_view bytes) {
  if (text::is_valid_utf8(bytes)) return std::string(bytes);
  std::string out;
  out.reserve(bytes.size());
  for (std::size_t pos = 0; pos < bytes.size();) text::append_utf8(out, text::next_code_point(bytes, pos));
  return out;
}

std::string error_text(std::string_view body) {
  if (body.empty()) return "";
  Json parsed = text::is_valid_utf8(body) ? parse_json(body) : Json(Json::value_t::discarded);
  if (parsed.is_object()) {
    if (auto it = parsed.find("message"); it != parsed.end() && truthy(*it)) return as_text(*it);
    if (auto it = parsed.find("error"); it != parsed.end() && it->is_string()) return it->get<std::string>();
    return "";
  }
  return text::cut(text::trim(utf8_replacing(body)), 300);
}

}  // namespace nimbrel
