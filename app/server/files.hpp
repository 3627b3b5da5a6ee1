#pragma once
// The endpoints that send bytes rather than JSON: downloaded files and the front end's own files.
#include <filesystem>
#include <string>

#include "server/reply.hpp"
#include "server/request.hpp"

namespace nimbrel {

// GET /api/file?path=…: a file under the download root. Throws ApiError for refusals.
Reply serve_download(const Request& req);

// Everything GET sends neither to the API nor to the file endpoints.
Reply serve_static(const std::filesystem::path& web_dir, const std::string& path);

// A whole regular file as a reply with the given type and cache header.
Reply file_reply(std::string body, std::string content_type, std::string cache_control);

}  // namespace nimbrel
