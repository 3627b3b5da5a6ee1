#pragma once
#include "http/handler.hpp"

namespace nimbrel {

// POST /api/proxy/test: {proxy_url?} → the client's proxy test result, always answered with 200;
// a failed test is {ok: false, error}, not an error reply. The tested URL is never saved.
Json api_proxy_test(Services& services, const Request& req, const RouteParams& params);

}  // namespace nimbrel
