#include "http/reply.hpp"

#include <SQLiteCpp/Exception.h>
#include <cxxabi.h>
#include <fmt/format.h>

#include <cerrno>
#include <cstdlib>
#include <memory>

#include "core/errors.hpp"
#include "core/logger.hpp"
#include "pixiv/errors.hpp"
#include "platform/files.hpp"

namespace nimbrel {

FileBody::~FileBody() { fileio::close(fd_); }

long long FileBody::read_at(char* buffer, std::size_t n, std::uint64_t offset) const {
  return fileio::read_at(fd_, buffer, n, offset);
}

Reply json_reply(const Json& body, int status) {
  Reply r;
  r.status = status;
  r.body = dump_api(body);
  return r;
}

Reply error_json(const std::string& message, int status) {
  Json body = Json::object();
  body["ok"] = false;
  body["error"] = message;
  return json_reply(body, status);
}

Reply file_reply(std::string body, std::string content_type, std::string cache_control) {
  Reply r;
  r.body = std::move(body);
  r.content_type = std::move(content_type);
  r.cache_control = std::move(cache_control);
  return r;
}

Reply envelope(Json result) {
  if (result.is_object() && result.contains("ok")) return json_reply(result);
  Json wrapped = Json::object();
  wrapped["ok"] = true;
  wrapped["data"] = std::move(result);
  return json_reply(wrapped);
}

namespace {

// C++ keeps no stack trace with an exception; its type is the next best clue for the log.
std::string current_exception_type() {
  auto* type = abi::__cxa_current_exception_type();
  if (type == nullptr) return "unknown";
  int status = 0;
  std::unique_ptr<char, decltype(&std::free)> name(
      abi::__cxa_demangle(type->name(), nullptr, nullptr, &status), &std::free);
  return status == 0 && name ? name.get() : type->name();
}

// A pixiv failure: the message for people, and for the page the kind of failure when it is known
// (`auth` for a login failure, as before `reason` existed).
Reply pixiv_error_json(const PixivError& e, int status) {
  Json body = Json::object();
  body["ok"] = false;
  body["error"] = e.what();
  if (e.reason() == FailureReason::login) body["auth"] = true;
  if (const std::string reason = reason_code(e.reason()); !reason.empty()) body["reason"] = reason;
  return json_reply(body, status);
}

// Answers the known error kinds; returns false for anything unexpected.
bool known_error_reply(Reply& out, std::string& unexpected, std::string& trace) {
  try {
    throw;
  } catch (const ApiError& e) {
    out = error_json(e.what(), e.status());
  } catch (const AuthRequired& e) {
    out = pixiv_error_json(e, 401);
  } catch (const NotFound& e) {
    out = error_json(e.what(), 404);
  } catch (const PixivError& e) {
    out = pixiv_error_json(e, 502);
  } catch (const ValueError& e) {
    out = error_json(e.what(), 400);
  } catch (const SQLite::Exception& e) {
    // A damaged page or a lock held too long: the request cannot be served now, and the user
    // should learn that it is the database, not the server, that failed.
    logger().error("数据库错误：{}", e.what());
    out = error_json(std::string("数据库错误：") + e.what(), 503);
  } catch (const std::exception& e) {
    unexpected = e.what();
    trace = current_exception_type() + ": " + e.what();
    return false;
  } catch (...) {
    unexpected = "unknown error";
    trace = current_exception_type();
    return false;
  }
  return true;
}

}  // namespace

Reply api_error_reply(const Request& req) {
  Reply out;
  std::string what, trace;
  if (known_error_reply(out, what, trace)) return out;
  logger().error("API 异常 {} {}\n{}", req.method, req.target, trace);
  return error_json("服务器内部错误：" + what, 500);
}

Reply file_error_reply() {
  Reply out;
  std::string what, trace;
  if (known_error_reply(out, what, trace)) return out;
  logger().error("文件接口异常：{}\n{}", what, trace);
  return error_json("文件服务异常：" + what, 500);
}

}  // namespace nimbrel
