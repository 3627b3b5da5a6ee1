#include "pixiv/form_encoding.hpp"

#include <cctype>

namespace nimbrel {
namespace {

void append_pair(std::string& out, const std::string& key, const Json& value) {
  if (value.is_array()) {
    for (const auto& item : value) append_pair(out, key, item);
    return;
  }
  if (!out.empty()) out += '&';
  out += form_escape(key);
  out += '=';
  out += form_escape(as_text(value));
}

int hex_value(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

}  // namespace

std::string form_escape(std::string_view text) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string out;
  out.reserve(text.size());
  for (unsigned char c : text) {
    if (std::isalnum(c) || c == '_' || c == '.' || c == '-' || c == '~') {
      out += static_cast<char>(c);
    } else if (c == ' ') {
      out += '+';
    } else {
      out += '%';
      out += kHex[c >> 4];
      out += kHex[c & 0x0F];
    }
  }
  return out;
}

std::string encode_params(const Json& params) {
  std::string out;
  if (params.is_object()) {
    for (const auto& [key, value] : params.items()) append_pair(out, key, value);
  } else if (params.is_array()) {
    for (const auto& pair : params) {
      if (pair.is_array() && pair.size() == 2) append_pair(out, as_text(pair[0]), pair[1]);
    }
  }
  return out;
}

std::string percent_decode_plain(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (std::size_t i = 0; i < text.size(); ++i) {
    if (text[i] == '%' && i + 2 < text.size()) {
      int hi = hex_value(text[i + 1]);
      int lo = hex_value(text[i + 2]);
      if (hi >= 0 && lo >= 0) {
        out += static_cast<char>(hi * 16 + lo);
        i += 2;
        continue;
      }
    }
    out += text[i];
  }
  return out;
}

}  // namespace nimbrel
