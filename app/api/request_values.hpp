#pragma once
// Readers shared by the task and history handlers: query integers with their defaults, the
// confirmation flag of destructive requests and the method checks that answer 405.
#include <string>

#include "http/request.hpp"

namespace nimbrel {

// The query value read as an integer (surrounding white space allowed); absent or unreadable
// values give `fallback`.
long long query_int(const Request& req, const std::string& key, long long fallback);

// Refuses with 400 `message` unless the body's `confirm` reads as true.
void require_confirm(const Request& req, const std::string& message);

// Refuses with 405 `message` unless the request uses `method`.
void require_method(const Request& req, const std::string& method, const std::string& message = "方法不允许");

// A body member that must be a list when given: absent or null gives `fallback`, anything else
// but an array is refused with 400 `message`.
Json body_list(const Request& req, const std::string& key, const Json& fallback, const std::string& message);

}  // namespace nimbrel
