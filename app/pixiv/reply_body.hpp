#pragma once
// Turning the bytes of a pixiv reply into what the client hands on.
#include <optional>
#include <string>
#include <string_view>

#include "core/json.hpp"

namespace nimbrel {

// The gzip body decompressed (concatenated members included), or nullopt when it is not valid gzip.
std::optional<std::string> gunzip(std::string_view body);

// The body as it should be read given its Content-Encoding: gzip bodies decompressed, and kept as
// they came when they do not decompress (some servers mislabel plain bodies).
std::string decode_body(std::string body, std::string_view content_encoding);

// The text to show for an error reply: a JSON object's "message" (else its text "error"), or the
// body as text, invalid UTF-8 replaced, trimmed and cut to 300 characters. Empty when it says
// nothing.
std::string error_text(std::string_view body);

// Invalid UTF-8 bytes replaced by U+FFFD.
std::string utf8_replacing(std::string_view bytes);

}  // namespace nimbrel
