#include "server/files.hpp"

#include <system_error>

#include "core/config.hpp"
#include "core/errors.hpp"
#include "core/util.hpp"
#include "server/mime.hpp"

namespace fs = std::filesystem;

namespace nimbrel {

Reply file_reply(std::string body, std::string content_type, std::string cache_control) {
  Reply r;
  r.body = std::move(body);
  r.content_type = std::move(content_type);
  r.cache_control = std::move(cache_control);
  return r;
}

namespace {

std::string download_type(const std::string& name) {
  if (name.ends_with(".txt")) return "text/plain; charset=utf-8";
  if (name.ends_with(".epub")) return "application/epub+zip";
  auto type = mime_type_for(name);
  return type.empty() ? "application/octet-stream" : std::string(type);
}

std::string static_type(const std::string& name) {
  if (name.ends_with(".js")) return "text/javascript; charset=utf-8";
  if (name.ends_with(".css")) return "text/css; charset=utf-8";
  if (name.ends_with(".svg")) return "image/svg+xml";
  auto type = mime_type_for(name);
  return type.empty() ? "application/octet-stream" : std::string(type);
}

bool is_plain_file(const fs::path& p) {
  std::error_code ec;
  return fs::is_regular_file(p, ec);
}

}  // namespace

Reply serve_download(const Request& req) {
  std::string rel = req.param("path");
  if (rel.empty()) throw ApiError("缺少文件路径", 400);
  fs::path full;
  try {
    full = safe_join(download_root(), rel);
  } catch (const ValueError&) {
    throw ApiError("非法文件路径", 403);
  }
  if (!is_plain_file(full)) throw ApiError("文件不存在", 404);
  std::string data;
  try {
    data = read_file(full);
  } catch (const std::exception& e) {
    throw ApiError(std::string("读取失败：") + e.what(), 500);
  }
  return file_reply(std::move(data), download_type(full.filename().string()), kOneDayCache);
}

Reply serve_static(const fs::path& web_dir, const std::string& path) {
  std::string rel;
  if (path == "/" || path == "/index.html") {
    rel = "index.html";
  } else if (path.starts_with("/static/")) {
    rel = "static/" + path.substr(8);
  } else if (path == "/favicon.ico" || path == "/favicon.svg") {
    rel = "static/favicon.svg";
  } else {
    return error_json("Not found", 404);
  }
  fs::path full;
  try {
    full = safe_join(web_dir, rel);
  } catch (const ValueError&) {
    return error_json("Not found", 404);
  }
  if (!is_plain_file(full)) return error_json("Not found", 404);
  try {
    return file_reply(read_file(full), static_type(full.filename().string()), "");
  } catch (const std::exception&) {
    return error_json("读取失败", 500);
  }
}

}  // namespace nimbrel
