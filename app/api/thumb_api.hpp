#pragma once
// The thumbnail proxy: pixiv images reach the browser through the server, which adds the cookie
// and referer pixiv's image hosts want and keeps a disk cache keyed by the image URL.
#include "server/reply.hpp"
#include "server/request.hpp"

namespace nimbrel {

class App;

// GET /api/thumb and /api/cover with ?url=. Throws ApiError for refusals.
Reply api_thumb(App& app, const Request& req);

// Only https URLs whose host name (port ignored) is one of the image hosts, with no user name or
// password in them, may be fetched; anything else could make the server a proxy for other sites.
bool is_allowed_image_url(const std::string& url);

}  // namespace nimbrel
