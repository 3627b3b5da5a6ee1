#include "api/history_api.hpp"

#include <optional>

#include <fmt/format.h>

#include "api/request_values.hpp"
#include "core/errors.hpp"
#include "core/util.hpp"
#include "download/manager.hpp"
#include "server/app.hpp"

namespace nimbrel {
namespace {

Json list_history(App& app, const Request& req) {
  const long long limit = clamp(query_int(req, "limit", 100), 1LL, 500LL);
  const long long offset = std::max(0LL, query_int(req, "offset", 0));
  Json page = app.store().history(limit, offset, req.param("q"));
  Json reply = Json{{"ok", true}};
  for (auto& [key, value] : page.items()) reply[key] = std::move(value);
  return reply;
}

// With a work id, that work's entries (one folder when rel_dir is given; "" is the download root
// itself); without one, the whole history.
Json delete_history(App& app, const Request& req) {
  require_confirm(req, "清空历史需要 confirm=true");
  const Json& body = req.body;
  const std::string work_id = as_text(body.value("work_id", Json()));
  int deleted = 0;
  if (!work_id.empty()) {
    std::optional<std::string> rel_dir;
    auto it = body.find("rel_dir");
    if (it != body.end() && !it->is_null()) rel_dir = as_text(*it);
    deleted = app.store().delete_history(work_id, rel_dir);
  } else {
    deleted = app.store().clear_history();
  }
  app.downloads().log(fmt::format("已删除 {} 条下载历史记录", deleted));
  Json reply = Json{{"ok", true}};
  reply["deleted"] = deleted;
  return reply;
}

}  // namespace

Json api_history(App& app, const Request& req, const RouteParams&) {
  if (req.method == "GET") return list_history(app, req);
  if (req.method == "DELETE") return delete_history(app, req);
  throw ApiError("方法不允许", 405);
}

Json api_history_ids(App& app, const Request& req, const RouteParams&) {
  require_method(req, "GET", "仅支持 GET");
  Json ids = Json::array();
  for (auto& id : app.store().history_ids()) ids.push_back(std::move(id));
  Json reply = Json{{"ok", true}};
  reply["ids"] = std::move(ids);
  return reply;
}

}  // namespace nimbrel
