/*
 * Guesses a content type from the last extension of a file name, ignoring case. One function
 * searches a fixed table and yields an empty view when nothing matches; the other builds on it and
 * turns that empty result into a generic binary type.
 */
#include "http/mime.hpp"

#include <array>
#include <utility>

#include "core/text.hpp"

namespace nimbrel {

std::string_view mime_type_for(std::string_view filename) {
  static constexpr std::array<std::pair<std::string_view, std::string_view>, 32> kTypes{{
      {".html", "text/html"},
      {".htm", "text/html"},
      {".css", "text/css"},
      {".js", "text/javascript"},
      {".mjs", "text/javascript"},
      {".json", "application/json"},
      {".map", "application/json"},
      {".txt", "text/plain"},
      {".md", "text/markdown"},
      {".xml", "application/xml"},
      {".svg", "image/svg+xml"},
      {".png", "image/png"},
      {".jpg", "image/jpeg"},
      {".jpeg", "image/jpeg"},
      {".gif", "image/gif"},
      {".webp", "image/webp"},
      {".apng", "image/apng"},
      {".bmp", "image/bmp"},
      {".ico", "image/vnd.microsoft.icon"},
      {".avif", "image/avif"},
      {".mp4", "video/mp4"},
      {".webm", "video/webm"},
      {".mkv", "video/x-matroska"},
      {".mp3", "audio/mpeg"},
      {".zip", "application/zip"},
      {".epub", "application/epub+zip"},
      {".pdf", "application/pdf"},
      {".woff", "font/woff"},
      {".woff2", "font/woff2"},
      {".ttf", "font/ttf"},
      {".otf", "font/otf"},
      {".wasm", "application/wasm"},
  }};
  // Directories go first, so a dot in a folder name is not taken for an extension: "v1.2/readme"
  // has none.
  auto slash = filename.find_last_of('/');
  auto base = slash == std::string_view::npos ? filename : filename.substr(slash + 1);
  auto dot = base.find_last_of('.');
  // A leading dot marks a hidden file, not an extension, so ".html" alone gets no type.
  if (dot == std::string_view::npos || dot == 0) return {};
  // The dot stays in the key because the table's keys carry it: "a.tar.ZIP" looks up ".zip".
  std::string ext = text::ascii_lower(base.substr(dot));
  for (const auto& [e, type] : kTypes) {
    if (e == ext) return type;
  }
  return {};
}

std::string content_type_for(std::string_view filename) {
  const auto type = mime_type_for(filename);
  return type.empty() ? "application/octet-stream" : std::string(type);
}

}  // namespace nimbrel
