/*
 * Maps an API request to its endpoint and turns whatever the endpoint does into a Reply.
 * dispatch() makes a bit of the method, walks the constant table kRoutes with route_matches, and
 * hands the first fitting row to answer(), which calls the handler and converts exceptions. The
 * order of the rows is part of the behaviour: a literal path must stand before a pattern that
 * would also take it, and a refusal after the rows it backs up. dispatch_quick serves a few GET
 * paths ahead of that walk and leaves the others to it.
 */
#include "server/routes.hpp"

#include <string_view>

#include "api/browse_api.hpp"
#include "api/file_api.hpp"
#include "api/history_api.hpp"
#include "api/history_import_api.hpp"
#include "api/naming_api.hpp"
#include "api/proxy_api.hpp"
#include "api/request_values.hpp"
#include "api/settings_api.hpp"
#include "api/status_api.hpp"
#include "api/subscriptions_api.hpp"
#include "api/system_api.hpp"
#include "api/tasks_api.hpp"
#include "api/thumb_api.hpp"
#include "core/errors.hpp"
#include "http/reply.hpp"
#include "server/access_api.hpp"

namespace nimbrel {
namespace {

// Method sets of a route. The HTTP front answers OPTIONS itself and refuses other methods.
enum Method : unsigned { kGet = 1, kPost = 2, kPut = 4, kDelete = 8, kAny = kGet | kPost | kPut | kDelete };

// How a route's endpoint answers and how its errors are logged.
enum class Kind {
  Json,  // a JSON result, sent in the envelope
  Raw,   // a finished reply
  File,  // a finished reply of the file endpoints
};

// Just one of the two handlers is set: `json` for Kind::Json, `reply` for the other kinds.
// answer() picks by `kind` and calls the pointer without a null check, so build rows through
// api(), raw() and file().
struct Route {
  unsigned methods;
  // Segments are literal, ":id" (one non-empty segment) or ":action" (lower-case letters).
  std::string_view pattern;
  Kind kind;
  JsonHandler json = nullptr;
  ReplyHandler reply = nullptr;
};

constexpr Route api(unsigned methods, std::string_view pattern, JsonHandler handler) {
  return {methods, pattern, Kind::Json, handler, nullptr};
}
constexpr Route raw(unsigned methods, std::string_view pattern, ReplyHandler handler) {
  return {methods, pattern, Kind::Raw, nullptr, handler};
}
constexpr Route file(unsigned methods, std::string_view pattern, ReplyHandler handler) {
  return {methods, pattern, Kind::File, nullptr, handler};
}

// Has no return statement, so refuse_method() must never come back to it.
Json method_not_allowed(Services&, const Request&, const RouteParams&) { refuse_method(); }
Json get_only(Services&, const Request&, const RouteParams&) { throw ApiError("仅支持 GET", 405); }

// Walked in order; the first route whose methods hold the request's and whose pattern matches
// the path answers. A method a path does not take falls through to a later route of that path
// (a refusal) or, with none, to 404.
constexpr Route kRoutes[] = {
    // The server and its settings.
    api(kAny, "/api/health", api_health),
    raw(kGet, "/api/access", api_access_state),
    raw(kPost, "/api/access/login", api_access_login),
    raw(kPost, "/api/access/logout", api_access_logout),
    api(kAny, "/api/status", api_status),
    api(kAny, "/api/stats", api_stats),
    api(kAny, "/api/logs", api_logs),
    api(kGet, "/api/settings", api_settings_get),
    api(kPost | kPut | kDelete, "/api/settings", api_settings_save),
    api(kAny, "/api/settings/export", api_settings_export),
    api(kPost, "/api/settings/import", api_settings_import),
    api(kPost, "/api/login/check", api_login_check),
    api(kPost, "/api/proxy/test", api_proxy_test),
    api(kAny, "/api/naming/variables", api_naming_variables),
    api(kPost, "/api/naming/preview", api_naming_preview),
    api(kPost, "/api/desktop/shutdown", api_desktop_shutdown),
    api(kPost, "/api/desktop/open-folder", api_desktop_open_folder),

    // Browsing pixiv.
    api(kAny, "/api/resolve", api_resolve),
    api(kAny, "/api/illust", api_illust),
    api(kAny, "/api/work", api_illust),
    api(kAny, "/api/novel", api_novel),
    api(kAny, "/api/user", api_user),
    api(kAny, "/api/user/ids", api_user_ids),
    api(kAny, "/api/search", api_search),
    api(kAny, "/api/ranking", api_ranking),
    api(kAny, "/api/bookmarks", api_bookmarks),
    api(kAny, "/api/following", api_following),
    api(kAny, "/api/series", api_series),

    // Bytes: downloaded files and pixiv images through the cache.
    file(kGet, "/api/file", api_file),
    file(kGet, "/api/thumb", api_thumb),
    file(kGet, "/api/cover", api_thumb),

    // Download tasks.
    api(kPost, "/api/tasks", api_task_create),
    api(kAny, "/api/tasks", api_tasks_list),
    api(kPost, "/api/tasks/bulk", api_tasks_bulk),
    api(kAny, "/api/tasks/bulk", method_not_allowed),
    api(kPost, "/api/tasks/clear", api_tasks_clear),
    api(kAny, "/api/tasks/clear", method_not_allowed),
    api(kDelete, "/api/tasks/:id", api_task_delete),
    api(kAny, "/api/tasks/:id", api_task_detail),
    api(kAny, "/api/tasks/:id/items", api_task_items),
    api(kPost, "/api/tasks/:id/pause", api_task_pause),
    api(kPost, "/api/tasks/:id/resume", api_task_resume),
    api(kPost, "/api/tasks/:id/cancel", api_task_cancel),
    api(kPost, "/api/tasks/:id/retry", api_task_retry),
    api(kPost, "/api/tasks/:id/files", api_task_delete_files),
    api(kPost, "/api/tasks/:id/:action", api_task_unknown_action),
    api(kAny, "/api/tasks/:id/:action", api_task_action_not_allowed),

    // Download history.
    raw(kGet, "/api/history/ids", api_history_ids),
    api(kAny, "/api/history/ids", get_only),
    api(kGet, "/api/history", api_history_list),
    api(kDelete, "/api/history", api_history_delete),
    api(kAny, "/api/history", method_not_allowed),
    api(kPost, "/api/history/import", api_history_import_start),
    api(kGet, "/api/history/import", api_history_import_job),
    api(kAny, "/api/history/import", method_not_allowed),
    api(kPost, "/api/history/import/cancel", api_history_import_cancel),
    api(kAny, "/api/history/import/cancel", method_not_allowed),

    // Follow subscriptions.
    api(kGet, "/api/subscriptions", api_subscriptions_list),
    api(kPost, "/api/subscriptions", api_subscription_create),
    api(kAny, "/api/subscriptions", method_not_allowed),
    api(kPut, "/api/subscriptions/:id", api_subscription_update),
    api(kDelete, "/api/subscriptions/:id", api_subscription_delete),
    api(kAny, "/api/subscriptions/:id", api_subscription_not_allowed),
    api(kPost, "/api/subscriptions/:id/check", api_subscription_check),
    api(kPost, "/api/subscriptions/:id/toggle", api_subscription_toggle),
    api(kPost, "/api/subscriptions/:id/:action", api_subscription_unknown_action),
    api(kAny, "/api/subscriptions/:id/:action", api_subscription_not_allowed),
};

// The comparison is case-sensitive. A method outside these four gives 0, which shares no bit with
// any row, so dispatch() ends in its 404.
unsigned method_bit(std::string_view method) {
  if (method == "GET") return kGet;
  if (method == "POST") return kPost;
  if (method == "PUT") return kPut;
  if (method == "DELETE") return kDelete;
  return 0;
}

// The next segment of a path or pattern that starts with "/"; false at the end.
bool next_segment(std::string_view& rest, std::string_view& segment) {
  // The slash that ends a segment stays in `rest` to start the next one: "/tasks/7" gives "tasks"
  // and leaves "/7". A trailing slash therefore yields one more, empty segment, and "/api/tasks/"
  // is not "/api/tasks".
  if (rest.empty() || rest.front() != '/') return false;
  rest.remove_prefix(1);
  const auto slash = rest.find('/');
  segment = rest.substr(0, slash);
  // substr(npos) would throw, so the last segment leaves an empty view instead.
  rest = slash == std::string_view::npos ? std::string_view() : rest.substr(slash);
  return true;
}

// Limits ":action" to a to z: "/api/tasks/7/Pause" or "/api/tasks/7/re-try" matches no row and
// ends in 404 instead of reaching the unknown-action handler.
bool is_action(std::string_view segment) {
  if (segment.empty()) return false;
  for (char c : segment) {
    if (c < 'a' || c > 'z') return false;
  }
  return true;
}

}  // namespace

// Takes one segment from each side per round and compares them until one side runs out. What the
// placeholders take is gathered in `taken` and moved to `params` only on a full match, so a row
// that fails halfway, such as "/api/tasks/:id/items" against "/api/tasks/7/pause", leaves no id
// behind in the object dispatch() reuses for the next row.
bool route_matches(std::string_view pattern, std::string_view path, RouteParams& params) {
  RouteParams taken;
  std::string_view want, have;
  for (;;) {
    const bool more_pattern = next_segment(pattern, want);
    const bool more_path = next_segment(path, have);
    if (!more_pattern || !more_path) {
      // Both sides must run out in the same round, or one is merely a prefix of the other. Text
      // that does not start with "/" yields no segment though it is not empty, hence the second
      // test.
      if (more_pattern != more_path || !path.empty()) return false;
      params = std::move(taken);
      return true;
    }
    // Any non-empty text passes, not just digits. "/api/tasks/bulk" also fits "/api/tasks/:id", so
    // the table refuses other methods on the bulk path first; without that row, a GET there would
    // ask for the details of a task called "bulk".
    if (want == ":id") {
      if (have.empty()) return false;
      taken.id = std::string(have);
    } else if (want == ":action") {
      if (!is_action(have)) return false;
      taken.action = std::string(have);
    } else if (want != have) {
      return false;
    }
  }
}

namespace {

// The reply functions map the exception in flight, so they must be called inside the catch block.
// envelope() runs within the try as well: a failure while wrapping a result becomes an error reply
// like one from the handler.
Reply answer(const Route& route, Services& services, const Request& req, const RouteParams& params) {
  try {
    if (route.kind == Kind::Json) return envelope(route.json(services, req, params));
    return route.reply(services, req, params);
  } catch (...) {
    return route.kind == Kind::File ? file_error_reply() : api_error_reply(req);
  }
}

}  // namespace

// GET "/api/tasks/7" shows the walk: the DELETE row for ":id" fails on its method (8 & 1 is 0),
// the kAny row after it passes (15 & 1) and takes id "7". The cheap method test comes first and
// spares the path comparison.
Reply dispatch(Services& services, const Request& req) {
  const unsigned method = method_bit(req.method);
  RouteParams params;
  for (const auto& route : kRoutes) {
    if ((route.methods & method) != 0 && route_matches(route.pattern, req.path, params)) {
      return answer(route, services, req, params);
    }
  }
  // Also reached by a known path whose rows lack the method and have no refusal row, such as GET
  // "/api/login/check".
  return error_json("接口不存在：" + req.path, 404);
}

std::optional<Reply> dispatch_quick(Services& services, const Request& req) {
  if (req.method != "GET") return std::nullopt;
  // Goes through the table, so the quick answer is built just as on a request thread.
  if (req.path == "/api/health") return dispatch(services, req);
  if (req.path == "/api/thumb" || req.path == "/api/cover") return api_thumb_cached(services, req);
  return std::nullopt;
}

// One entry per row, so a path with several rows appears several times. The patterns view string
// literals and stay valid after the call.
std::vector<RouteShape> route_shapes() {
  std::vector<RouteShape> shapes;
  for (const auto& route : kRoutes) shapes.push_back({route.methods, route.pattern});
  return shapes;
}

}  // namespace nimbrel
