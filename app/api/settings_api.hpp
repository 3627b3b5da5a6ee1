#pragma once
// The settings record (the cookie always masked), its export and import, and the login check.
#include "http/handler.hpp"

namespace nimbrel {

Json api_settings_get(Services& services, const Request& req, const RouteParams& params);
// A patch of settings (the body, or its "settings" member); a new cookie is checked at once.
Json api_settings_save(Services& services, const Request& req, const RouteParams& params);
Json api_settings_export(Services& services, const Request& req, const RouteParams& params);
Json api_settings_import(Services& services, const Request& req, const RouteParams& params);
Json api_login_check(Services& services, const Request& req, const RouteParams& params);

}  // namespace nimbrel
