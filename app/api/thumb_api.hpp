#pragma once
// GET /api/thumb and /api/cover with ?url=: a pixiv image through the server's cache.
#include "http/handler.hpp"

namespace nimbrel {

Reply api_thumb(Services& services, const Request& req, const RouteParams& params);

}  // namespace nimbrel
