/*
 * Reads request values for other handlers: an unreadable query integer quietly falls back, while a
 * missing confirmation or a wrong body type throws ApiError and so ends the handler.
 */
#include "api/request_values.hpp"

#include "core/errors.hpp"
#include "core/values.hpp"
#include "download/task_options.hpp"

namespace nimbrel {

long long query_int(const Request& req, const std::string& key, long long fallback) {
  if (!req.has_param(key)) return fallback;
  return parse_int(Json(req.param(key)), fallback).value_or(fallback);
}

void require_confirm(const Request& req, const std::string& message) {
  auto it = req.body.find("confirm");
  if (it == req.body.end() || !read_bool(*it)) throw ApiError(message, 400);
}

// An empty array counts as given and is returned as it is, not replaced by `fallback`.
Json body_list(const Request& req, const std::string& key, const Json& fallback, const std::string& message) {
  auto it = req.body.find(key);
  if (it == req.body.end() || it->is_null()) return fallback;
  if (!it->is_array()) throw ApiError(message, 400);
  return *it;
}

void refuse_method() { throw ApiError("方法不允许", 405); }

void refuse_unknown_action(const RouteParams& params) { throw ApiError("未知操作：" + params.action, 404); }

}  // namespace nimbrel
