#pragma once
#include "http/handler.hpp"

namespace nimbrel {

// {"ok": true, "service": "nimbrel", "version": …}: the launcher recognises its server by it.
Json api_health(Services& services, const Request& req, const RouteParams& params);

}  // namespace nimbrel
