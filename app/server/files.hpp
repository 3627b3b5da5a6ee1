#pragma once
// The endpoints that send bytes rather than JSON: downloaded files and the front end's own files.
#include <filesystem>
#include <string>
#include <vector>

#include "server/reply.hpp"
#include "server/request.hpp"

namespace nimbrel {

// GET /api/file?path=…: a file under the download root, streamed. Throws ApiError for refusals.
Reply serve_download(const Request& req);

// One byte range of a Range header as the HTTP layer parsed it: a -1 `first` is a suffix of
// `last` bytes, a -1 `last` runs to the end.
struct RangeSpec {
  long long first = -1;
  long long last = -1;
};
// Narrows a streamed file reply to the one range asked for (206 with Content-Range), or answers
// 416 when it lies beyond the file. Several ranges are answered with the whole file, as HTTP
// allows; a browser seeking in a video asks for one.
void apply_byte_range(Reply& reply, const std::vector<RangeSpec>& ranges);

// Everything GET sends neither to the API nor to the file endpoints.
Reply serve_static(const std::filesystem::path& web_dir, const std::string& path);

// A whole regular file as a reply with the given type and cache header.
Reply file_reply(std::string body, std::string content_type, std::string cache_control);

}  // namespace nimbrel
