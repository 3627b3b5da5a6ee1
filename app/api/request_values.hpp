#pragma once
// Readers shared by the task and history endpoints: query integers with their defaults, the
// confirmation flag of destructive requests, list members of the body, and the refusals of the
// route table's fall-back rows.
#include <string>

#include "http/handler.hpp"

namespace nimbrel {

// The query value read as an integer (surrounding white space allowed); absent or unreadable
// values give `fallback`.
long long query_int(const Request& req, const std::string& key, long long fallback);

// Refuses with 400 `message` unless the body's `confirm` reads as true.
void require_confirm(const Request& req, const std::string& message);

// A body member that must be a list when given: absent or null gives `fallback`, anything else
// but an array is refused with 400 `message`.
Json body_list(const Request& req, const std::string& key, const Json& fallback, const std::string& message);

// 405 "方法不允许": the path takes other methods.
[[noreturn]] void refuse_method();
// 404 "未知操作：<action>": a POST to an action the record does not have.
[[noreturn]] void refuse_unknown_action(const RouteParams& params);

}  // namespace nimbrel
