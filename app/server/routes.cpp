#include "server/routes.hpp"

#include <string_view>

#include "api/browse_api.hpp"
#include "api/history_api.hpp"
#include "api/naming_api.hpp"
#include "api/proxy_api.hpp"
#include "api/settings_api.hpp"
#include "api/status_api.hpp"
#include "api/subscriptions_api.hpp"
#include "api/system_api.hpp"
#include "api/tasks_api.hpp"
#include "core/errors.hpp"

namespace nimbrel {
namespace {

enum class Methods { Any, PostOnly };

struct Route {
  std::string_view path;
  Methods methods;
  Handler handler;  // nullptr: the area is not part of the server yet, answered as not found
};

// Walked in order; the first entry whose path matches and whose method condition holds answers.
constexpr Route kRoutes[] = {
    {"/api/status", Methods::Any, api_status},
    {"/api/settings", Methods::Any, api_settings},
    {"/api/settings/export", Methods::Any, api_settings_export},
    {"/api/settings/import", Methods::PostOnly, api_settings_import},
    {"/api/login/check", Methods::PostOnly, api_login_check},
    {"/api/proxy/test", Methods::PostOnly, api_proxy_test},
    {"/api/naming/variables", Methods::Any, api_naming_variables},
    {"/api/naming/preview", Methods::PostOnly, api_naming_preview},
    {"/api/resolve", Methods::Any, api_resolve},
    {"/api/illust", Methods::Any, api_illust},
    {"/api/work", Methods::Any, api_illust},
    {"/api/novel", Methods::Any, api_novel},
    {"/api/user", Methods::Any, api_user},
    {"/api/user/ids", Methods::Any, api_user_ids},
    {"/api/health", Methods::Any, api_health},
    {"/api/desktop/shutdown", Methods::PostOnly, api_desktop_shutdown},
    {"/api/desktop/open-folder", Methods::PostOnly, api_desktop_open_folder},
    {"/api/search", Methods::Any, api_search},
    {"/api/ranking", Methods::Any, api_ranking},
    {"/api/bookmarks", Methods::Any, api_bookmarks},
    {"/api/following", Methods::Any, api_following},
    {"/api/series", Methods::Any, api_series},
    {"/api/tasks", Methods::Any, api_tasks},
    {"/api/history/ids", Methods::Any, api_history_ids},
    {"/api/history", Methods::Any, api_history},
    {"/api/subscriptions", Methods::Any, api_subscriptions},
    {"/api/logs", Methods::Any, api_logs},
    {"/api/stats", Methods::Any, api_stats},
    // Any method: a GET must be refused here with 405, not passed on to the one-task pattern.
    {"/api/tasks/bulk", Methods::Any, api_tasks_bulk},
    {"/api/tasks/clear", Methods::Any, api_tasks_clear},
};

// The patterns "^<prefix>([^/]+)(?:/([a-z]+))?$" of the one-task and one-subscription paths.
bool match_item_path(std::string_view path, std::string_view prefix, RouteParams& out) {
  if (!path.starts_with(prefix)) return false;
  auto rest = path.substr(prefix.size());
  auto slash = rest.find('/');
  auto id = rest.substr(0, slash);
  if (id.empty()) return false;
  std::string_view action;
  if (slash != std::string_view::npos) {
    action = rest.substr(slash + 1);
    if (action.empty()) return false;
    for (char c : action) {
      if (c < 'a' || c > 'z') return false;
    }
  }
  out.id = std::string(id);
  out.action = std::string(action);
  return true;
}

struct PatternRoute {
  std::string_view prefix;
  Handler handler;
};

constexpr PatternRoute kPatternRoutes[] = {
    {"/api/tasks/", api_task},
    {"/api/subscriptions/", api_subscription},
};

[[noreturn]] void throw_not_found(const Request& req) { throw ApiError("接口不存在：" + req.path, 404); }

}  // namespace

Json dispatch(App& app, const Request& req) {
  RouteParams params;
  for (const auto& route : kRoutes) {
    if (route.path != req.path) continue;
    if (route.methods == Methods::PostOnly && req.method != "POST") continue;
    if (route.handler == nullptr) break;
    return route.handler(app, req, params);
  }
  for (const auto& route : kPatternRoutes) {
    if (match_item_path(req.path, route.prefix, params)) {
      if (route.handler == nullptr) break;
      return route.handler(app, req, params);
    }
  }
  throw_not_found(req);
}

}  // namespace nimbrel
