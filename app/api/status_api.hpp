#pragma once
#include "server/routes.hpp"

namespace nimbrel {

// The frame of the front end: account, proxy, environment, counts, disk and uptime.
Json api_status(App& app, const Request& req, const RouteParams& params);
Json api_stats(App& app, const Request& req, const RouteParams& params);
// The application log, read incrementally with after_id.
Json api_logs(App& app, const Request& req, const RouteParams& params);
// Desktop-only actions.
Json api_desktop_shutdown(App& app, const Request& req, const RouteParams& params);
Json api_desktop_open_folder(App& app, const Request& req, const RouteParams& params);

}  // namespace nimbrel
