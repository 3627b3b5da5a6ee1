/*
 * Turns the gate's answers into HTTP replies. access_refusal decides whether a request may go on,
 * giving nothing to let it pass or a finished reply to send instead. The three endpoints report,
 * open and end a session through the same AccessGate, which holds all the state, and the browser
 * learns of a session solely through the Set-Cookie header.
 */
#include "server/access_api.hpp"

#include "core/values.hpp"
#include "server/access_gate.hpp"
#include "settings/access_password.hpp"

namespace nimbrel {
namespace {

bool always_open(const std::string& path) {
  return path == "/api/health" || path == "/api/access" || path == "/api/access/login" ||
         path == "/api/access/logout" || path == "/login" || path == "/favicon.ico" || path == "/favicon.svg";
}

}  // namespace

std::optional<Reply> access_refusal(AccessGate& gate, const Request& req) {
  // These cases pass before any cookie is looked at. Browsers send OPTIONS preflights without
  // cookies, and if /login were not open, the redirect below would lead to a 401.
  if (req.method == "OPTIONS" || always_open(req.path) || !gate.login_required(req.remote))
    return std::nullopt;
  if (gate.has_session(req.cookie)) return std::nullopt;
  if (req.method == "GET" && (req.path == "/" || req.path == "/index.html")) {
    Reply redirect;
    redirect.status = 303;
    redirect.content_type = "text/plain";
    redirect.cache_control = "no-store";
    redirect.headers.emplace_back("Location", "/login");
    return redirect;
  }
  Reply refusal = json_reply(
      Json{{"ok", false}, {"error", "需要登录：请先在登录页输入访问密码"}, {"access_login", true}}, 401);
  return refusal;
}

Reply api_access_state(Services& services, const Request& req, const RouteParams&) {
  const bool required = services.access.login_required(req.remote);
  // The cookie is looked up just when a login is required, so logged_in is false for a client that
  // need not log in, whatever cookie it sends.
  return json_reply(Json{{"ok", true},
                         {"required", required},
                         {"logged_in", required && services.access.has_session(req.cookie)},
                         {"password_set", access_policy(services.settings, services.config).password_set}});
}

Reply api_access_login(Services& services, const Request& req, const RouteParams&) {
  auto it = req.body.find("password");
  // A missing or null password is tried as an empty string rather than failing the request.
  const std::string password = it == req.body.end() || it->is_null() ? std::string() : as_text(*it);
  const AccessGate::Login login = services.access.login(req.remote, password);
  switch (login.outcome) {
    case AccessGate::Outcome::NoPassword:
      return json_reply(Json{{"ok", true}, {"required", false}});
    case AccessGate::Outcome::WrongPassword:
      return error_json("访问密码错误", 401);
    case AccessGate::Outcome::TooManyTries: {
      Reply refusal =
          error_json("密码错误次数过多，请 " + std::to_string(login.retry_after) + " 秒后再试", 429);
      refusal.headers.emplace_back("Retry-After", std::to_string(login.retry_after));
      return refusal;
    }
    case AccessGate::Outcome::LoggedIn:
      break;
  }
  Reply reply = json_reply(Json{{"ok", true}, {"required", true}});
  reply.headers.emplace_back("Set-Cookie", AccessGate::session_cookie(login.token));
  return reply;
}

Reply api_access_logout(Services& services, const Request& req, const RouteParams&) {
  services.access.logout(req.cookie);
  Reply reply = json_reply(Json{{"ok", true}});
  // The empty token gives a cookie that expires at once, even when the gate knew no such session.
  reply.headers.emplace_back("Set-Cookie", AccessGate::session_cookie(""));
  return reply;
}

}  // namespace nimbrel
