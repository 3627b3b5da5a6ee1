#pragma once
// The whole API surface: one table (routes.cpp) maps a method and a path to one endpoint.
#include <optional>
#include <string_view>
#include <vector>

#include "http/handler.hpp"

namespace nimbrel {

// Answers an API request through the first route whose methods and path pattern match; a path
// that no route answers ends in 404 "接口不存在：<path>". JSON endpoints' results go out in the
// envelope; every error becomes its reply here (the file endpoints log theirs as such).
Reply dispatch(Services& services, const Request& req);

// The answer to a GET that needs no waiting (no pixiv, no database, no lock held by others):
// /api/health, and the image endpoints while the image is in the cache; nullopt for any other,
// which dispatch() then answers on a request thread.
std::optional<Reply> dispatch_quick(Services& services, const Request& req);

// The table's rows as (method set, path pattern): GET 1, POST 2, PUT 4, DELETE 8, ORed together.
struct RouteShape {
  unsigned methods;
  std::string_view pattern;
};
std::vector<RouteShape> route_shapes();
// Whether `pattern` takes `path`, and the ":id" and ":action" segments it took.
bool route_matches(std::string_view pattern, std::string_view path, RouteParams& params);

}  // namespace nimbrel
