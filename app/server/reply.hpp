#pragma once
// What the HTTP front sends: every handler result and every error becomes one Reply here, so the
// envelope and the error mapping live in one place.
#include <exception>
#include <string>

#include "core/json.hpp"
#include "server/request.hpp"

namespace nimbrel {

inline constexpr const char* kJsonType = "application/json; charset=utf-8";
inline constexpr const char* kOneDayCache = "public, max-age=86400";

struct Reply {
  int status = 200;
  std::string content_type = kJsonType;
  std::string body;
  std::string cache_control;  // empty: "no-store" for JSON, else one hour
  bool close = false;         // close the connection after this reply
  std::string etag;           // sent as ETag when not empty
};

Reply json_reply(const Json& body, int status = 200);
Reply error_json(const std::string& message, int status);

// Success: a result object holding "ok" is sent as it is; anything else is wrapped in
// {"ok": true, "data": result}.
Reply envelope(Json result);

// Map the exception being handled (call inside a catch block) to its reply; unexpected errors are
// logged, by the API as "API 异常 …", by the file endpoints as "文件接口异常：…".
Reply api_error_reply(const Request& req);
Reply file_error_reply();

}  // namespace nimbrel
