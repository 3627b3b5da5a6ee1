/*
 * Serves the front end's files from the web folder and cuts file replies down to a requested byte
 * range. serve_static maps a request path to a file, and the page itself is filled in with the
 * version and given its own security policy. apply_byte_range works on a finished reply, changing
 * its status, offset and length while the file's content stays as it is.
 */
#include "server/files.hpp"

#include <algorithm>
#include <cerrno>
#include <system_error>

#include "core/config.hpp"
#include "core/errors.hpp"
#include "core/files.hpp"
#include "core/paths.hpp"
#include "http/mime.hpp"
#include "server/page.hpp"

namespace fs = std::filesystem;

namespace nimbrel {

namespace {

// The front end's scripts and styles are UTF-8 text.
std::string static_type(const std::string& name) {
  if (name.ends_with(".js")) return "text/javascript; charset=utf-8";
  if (name.ends_with(".css")) return "text/css; charset=utf-8";
  return content_type_for(name);
}

// The page names its assets under "/static/" + version + "/": a new version is a new address, so
// the assets can be kept for good while the page itself is asked for again each time.
constexpr const char* kForever = "public, max-age=31536000, immutable";

Reply serve_page(const fs::path& full) {
  // The policy is derived from the filled page, not from the file on disk, so filling has to come
  // first.
  const std::string page = fill_page(read_file(full), config().version);
  Reply reply = file_reply(page, "text/html; charset=utf-8", "no-cache");
  reply.headers.emplace_back("Content-Security-Policy", page_policy(page));
  return reply;
}

}  // namespace

void apply_byte_range(Reply& reply, const std::vector<RangeSpec>& ranges) {
  // Several ranges at once are not split up: the reply stays a 200 with the whole file.
  if (!reply.file || reply.status != 200 || ranges.size() != 1) return;
  const auto size = static_cast<long long>(reply.file->size());
  const RangeSpec& range = ranges.front();
  long long first = size;  // unsatisfiable unless set below
  long long last = size - 1;
  if (range.first < 0) {
    // For a file of 1000 bytes, the last 200 start at 800 and give "bytes 800-999/1000". Asking
    // for more than the file holds gives all of it, and asking for the last 0 bytes leaves `first`
    // unsatisfiable.
    if (range.last > 0) first = size - std::min(range.last, size);  // the last N bytes
  } else {
    first = range.first;
    // An open end, or one past the file, keeps the last byte as the end.
    if (range.last >= 0 && range.last < size) last = range.last;
  }
  // An empty file always ends up here, as no position lies before its size of 0.
  if (first >= size || first > last) {
    Reply refused = error_json("请求的范围超出文件大小", 416);
    refused.content_range = "bytes */" + std::to_string(size);
    reply = std::move(refused);
    return;
  }
  reply.status = 206;
  reply.offset = static_cast<std::uint64_t>(first);
  reply.length = static_cast<std::uint64_t>(last - first + 1);
  reply.content_range =
      "bytes " + std::to_string(first) + "-" + std::to_string(last) + "/" + std::to_string(size);
}

Reply serve_static(const fs::path& web_dir, const std::string& path) {
  std::string rel;
  std::string cache;
  const std::string versioned = "/static/" + config().version + "/";
  if (path == "/" || path == "/index.html") {
    rel = "index.html";
  } else if (path.starts_with(versioned)) {
    // This prefix is tested before the plain "/static/", which would match too and take the
    // version for a folder. Only these addresses are cached for good.
    rel = "static/" + path.substr(versioned.size());
    cache = kForever;
  } else if (path.starts_with("/static/")) {
    rel = "static/" + path.substr(8);
  } else if (path == "/login") {
    rel = "login.html";
  } else if (path == "/favicon.ico" || path == "/favicon.svg") {
    rel = "static/favicon.svg";
  } else {
    return error_json("Not found", 404);
  }
  fs::path full;
  try {
    // A path that safe_join rejects gets the same 404 as a missing file.
    full = safe_join(web_dir, rel);
  } catch (const ValueError&) {
    return error_json("Not found", 404);
  }
  std::error_code ec;
  if (!fs::is_regular_file(full, ec)) return error_json("Not found", 404);
  try {
    if (rel == "index.html") return serve_page(full);
    return file_reply(read_file(full), static_type(path_text(full.filename())), cache);
  } catch (const std::exception&) {
    return error_json("读取失败", 500);
  }
}

}  // namespace nimbrel
