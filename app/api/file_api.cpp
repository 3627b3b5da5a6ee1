/*
 * Serves one file from the download root: the path is joined and checked, the file opened, and its
 * descriptor passed to the FileBody that the reply carries. No path gives 400, one that safe_join
 * rejects 403, anything but a regular file 404, and a failed open or status call 500.
 */
#include "api/file_api.hpp"

#include <cerrno>
#include <filesystem>
#include <memory>
#include <system_error>

#include "core/config.hpp"
#include "core/errors.hpp"
#include "core/paths.hpp"
#include "http/mime.hpp"
#include "platform/files.hpp"

namespace fs = std::filesystem;

namespace nimbrel {
namespace {

// Exported novels are UTF-8 text.
std::string download_type(const std::string& name) {
  // The match is case-sensitive, so "A.TXT" takes its type from content_type_for.
  return name.ends_with(".txt") ? "text/plain; charset=utf-8" : content_type_for(name);
}

}  // namespace

Reply api_file(Services&, const Request& req, const RouteParams&) {
  std::string rel = req.param("path");
  if (rel.empty()) throw ApiError("缺少文件路径", 400);
  fs::path full;
  try {
    full = safe_join(download_root(), rel);
  } catch (const ValueError&) {
    throw ApiError("非法文件路径", 403);
  }
  std::error_code ec;
  // The error_code form does not throw, so a missing file simply gives 404.
  if (!fs::is_regular_file(full, ec)) throw ApiError("文件不存在", 404);
  const int fd = fileio::open_read(full);
  fileio::FileStatus st;
  if (fd < 0 || !fileio::status(fd, st)) {
    // Taken before the close below, which may overwrite errno.
    const std::error_code ec(errno, std::generic_category());
    if (fd >= 0) fileio::close(fd);
    throw ApiError("读取失败：" + path_text(full) + ": " + ec.message(), 500);
  }
  // Our files are replaced by rename, never rewritten in place: the open file keeps this size.
  Reply r = file_reply("", download_type(path_text(full.filename())), kOneDayCache);
  r.file = std::make_shared<FileBody>(fd, st.size);
  r.length = r.file->size();
  return r;
}

}  // namespace nimbrel
