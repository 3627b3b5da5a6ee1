#pragma once
// The front end's own files, and the byte ranges of streamed replies.
#include <filesystem>
#include <string>
#include <vector>

#include "http/reply.hpp"
#include "http/request.hpp"

namespace nimbrel {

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

}  // namespace nimbrel
