#pragma once
#include "http/handler.hpp"

namespace nimbrel {

// The frame of the front end: account, proxy, environment, counts, disk and uptime.
Json api_status(Services& services, const Request& req, const RouteParams& params);
Json api_stats(Services& services, const Request& req, const RouteParams& params);
// The application log, read incrementally with after_id.
Json api_logs(Services& services, const Request& req, const RouteParams& params);
// Desktop-only actions.
Json api_desktop_shutdown(Services& services, const Request& req, const RouteParams& params);
Json api_desktop_open_folder(Services& services, const Request& req, const RouteParams& params);

}  // namespace nimbrel
