#pragma once
// The access password's endpoints and the check that the HTTP front applies to every request
// (server/access_gate.hpp says who must log in).
#include <optional>

#include "http/handler.hpp"

namespace nimbrel {

// The refusal of a request that needs a session and has none: the front end's page redirects to
// the login page (303), everything else gets 401 {"ok": false, "error": …, "access_login": true}.
// The health endpoint, the login page, its endpoints and the icon always pass.
std::optional<Reply> access_refusal(AccessGate& gate, const Request& req);

// GET /api/access: {ok, required, logged_in, password_set} for this client.
Reply api_access_state(Services& services, const Request& req, const RouteParams&);
// POST /api/access/login {"password": …}: sets the session cookie; 401 for a wrong password,
// 429 with Retry-After after too many.
Reply api_access_login(Services& services, const Request& req, const RouteParams&);
// POST /api/access/logout: ends the session and removes the cookie.
Reply api_access_logout(Services& services, const Request& req, const RouteParams&);

}  // namespace nimbrel
