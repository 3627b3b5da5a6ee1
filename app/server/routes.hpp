#pragma once
#include "core/json.hpp"
#include "server/request.hpp"

namespace nimbrel {

class App;

// The id and optional action of the one-task and one-subscription paths.
struct RouteParams {
  std::string id;
  std::string action;
};

using Handler = Json (*)(App&, const Request&, const RouteParams&);

// Walks the route table and returns the handler's result (before the envelope). Throws for every
// refusal; a path that no entry answers ends in 404 "接口不存在：<path>".
Json dispatch(App& app, const Request& req);

}  // namespace nimbrel
