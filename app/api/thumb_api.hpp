#pragma once
// GET /api/thumb and /api/cover with ?url=: a pixiv image through the server's cache.
#include <optional>

#include "http/handler.hpp"

namespace nimbrel {

Reply api_thumb(Services& services, const Request& req, const RouteParams& params);
// The same reply while the image is in the cache, without fetching; nullopt otherwise.
std::optional<Reply> api_thumb_cached(Services& services, const Request& req);

}  // namespace nimbrel
