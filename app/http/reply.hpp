#pragma once
// What the HTTP front sends: every handler result and every error becomes one Reply here, so the
// envelope and the error mapping live in one place.
#include <cstdint>
#include <exception>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "core/json.hpp"
#include "http/request.hpp"

namespace nimbrel {

inline constexpr const char* kJsonType = "application/json; charset=utf-8";
inline constexpr const char* kOneDayCache = "public, max-age=86400";

// An open file sent in pieces as the connection takes them, never read whole (a few large
// downloads at once would otherwise hold each of them in memory).
class FileBody {
 public:
  FileBody(int fd, std::uint64_t size) : fd_(fd), size_(size) {}
  ~FileBody();
  FileBody(const FileBody&) = delete;
  FileBody& operator=(const FileBody&) = delete;
  std::uint64_t size() const { return size_; }
  // Up to `n` bytes from `offset`; 0 at the end, -1 on a read error.
  long long read_at(char* buffer, std::size_t n, std::uint64_t offset) const;

 private:
  int fd_;
  std::uint64_t size_;
};

struct Reply {
  int status = 200;
  std::string content_type = kJsonType;
  std::string body;
  std::string cache_control;  // empty: "no-store" for JSON, else one hour
  bool close = false;         // close the connection after this reply
  std::string etag;           // sent as ETag when not empty
  // Set for a streamed file: the bytes [offset, offset + length) are sent in place of `body`.
  std::shared_ptr<const FileBody> file;
  std::uint64_t offset = 0;
  std::uint64_t length = 0;
  std::string content_range;  // the Content-Range header of a partial reply
  // Further headers, sent as they are (Set-Cookie, Location, Retry-After).
  std::vector<std::pair<std::string, std::string>> headers;
};

Reply json_reply(const Json& body, int status = 200);
Reply error_json(const std::string& message, int status);
// Bytes held in memory (a small file, an image) with the given type and cache header.
Reply file_reply(std::string body, std::string content_type, std::string cache_control);

// Success: a result object holding "ok" is sent as it is; anything else is wrapped in
// {"ok": true, "data": result}.
Reply envelope(Json result);

// Map the exception being handled (call inside a catch block) to its reply; unexpected errors are
// logged, by the API as "API 异常 …", by the file endpoints as "文件接口异常：…".
Reply api_error_reply(const Request& req);
Reply file_error_reply();

}  // namespace nimbrel
