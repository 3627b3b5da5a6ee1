#pragma once
#include "server/routes.hpp"

namespace nimbrel {

Json api_settings(App& app, const Request& req, const RouteParams& params);
Json api_settings_export(App& app, const Request& req, const RouteParams& params);
Json api_settings_import(App& app, const Request& req, const RouteParams& params);
Json api_login_check(App& app, const Request& req, const RouteParams& params);

}  // namespace nimbrel
