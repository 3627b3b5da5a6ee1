#pragma once
#include "server/routes.hpp"

namespace nimbrel {

// {"ok": true, "service": "nimbrel", "version": …}: the launcher recognises its server by it.
Json api_health(App& app, const Request& req, const RouteParams& params);

}  // namespace nimbrel
