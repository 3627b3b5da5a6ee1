#include "api/history_api.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <memory>
#include <mutex>
#include <optional>
#include <string_view>

#include "api/request_values.hpp"
#include "core/errors.hpp"
#include "core/values.hpp"
#include "http/handler.hpp"
#include "store/event_log.hpp"
#include "store/store.hpp"

namespace nimbrel {
namespace {

std::string quoted_tag(const std::string& version) { return "\"h" + version + "\""; }

// If-None-Match holds "*" or a comma-separated list of tags, each possibly weak ("W/"); the weak
// comparison applies (RFC 9110 13.1.2).
bool etag_matches(std::string_view header, std::string_view tag) {
  while (!header.empty()) {
    const auto comma = header.find(',');
    std::string_view item = header.substr(0, comma);
    while (!item.empty() && (item.front() == ' ' || item.front() == '\t')) item.remove_prefix(1);
    while (!item.empty() && (item.back() == ' ' || item.back() == '\t')) item.remove_suffix(1);
    header = comma == std::string_view::npos ? std::string_view() : header.substr(comma + 1);
    if (item.starts_with("W/")) item.remove_prefix(2);
    if (item == "*" || item == tag) return true;
  }
  return false;
}

// Work ids are digits; anything else goes through the JSON writer so the reply stays well formed.
void append_json_string(std::string& out, std::string_view text) {
  const bool plain = std::all_of(text.begin(), text.end(), [](char c) {
    return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || c == '_' || c == '-';
  });
  if (plain) {
    out += '"';
    out += text;
    out += '"';
  } else {
    out += dump_api(Json(std::string(text)));
  }
}

// The last full reply of /api/history/ids and the history version it shows. Every open page
// polls it; after a change the first poll builds the body (a million ids take a few hundred
// milliseconds and 12 MB) and the other pages copy it. One body at most, replaced by the next
// version's; versions carry the database's epoch, so two archives never share one.
struct IdsBody {
  std::mutex mutex;  // guards version and body
  std::string version;
  std::shared_ptr<const std::string> body;
};

IdsBody& ids_body() {
  static IdsBody kept;
  return kept;
}

std::shared_ptr<const std::string> cached_ids_body(const std::string& version) {
  auto& kept = ids_body();
  std::lock_guard lock(kept.mutex);
  return kept.version == version ? kept.body : nullptr;
}

std::shared_ptr<const std::string> keep_ids_body(const std::string& version, std::string body) {
  auto shared = std::make_shared<const std::string>(std::move(body));
  auto& kept = ids_body();
  std::lock_guard lock(kept.mutex);
  kept.version = version;
  kept.body = shared;
  return shared;
}

}  // namespace

Json api_history_list(Services& services, const Request& req, const RouteParams&) {
  const long long limit = clamp(query_int(req, "limit", 100), 1LL, 500LL);
  const long long offset = std::max(0LL, query_int(req, "offset", 0));
  Json page = services.store.history(limit, offset, req.param("q"));
  Json reply = Json{{"ok", true}};
  for (auto& [key, value] : page.items()) reply[key] = std::move(value);
  return reply;
}

// With a work id, that work's entries (one folder when rel_dir is given; "" is the download root
// itself); without one, the whole history.
Json api_history_delete(Services& services, const Request& req, const RouteParams&) {
  require_confirm(req, "清空历史需要 confirm=true");
  const Json& body = req.body;
  const std::string work_id = as_text(body.value("work_id", Json()));
  int deleted = 0;
  if (!work_id.empty()) {
    std::optional<std::string> rel_dir;
    auto it = body.find("rel_dir");
    if (it != body.end() && !it->is_null()) rel_dir = as_text(*it);
    deleted = services.store.delete_history(work_id, rel_dir);
  } else {
    deleted = services.store.clear_history();
  }
  services.events.write(fmt::format("已删除 {} 条下载历史记录", deleted));
  Json reply = Json{{"ok", true}};
  reply["deleted"] = deleted;
  return reply;
}

Reply api_history_ids(Services& services, const Request& req, const RouteParams&) {
  const std::string version = services.store.history_version();
  Reply reply;
  reply.etag = quoted_tag(version);
  if (!req.if_none_match.empty() && etag_matches(req.if_none_match, reply.etag)) {
    reply.status = 304;
    return reply;
  }
  std::shared_ptr<const std::string> body = cached_ids_body(version);
  if (!body) {
    std::string built;
    built.reserve(static_cast<std::size_t>(services.store.history_count()) * 12 + 32);
    built = "{\"ok\": true, \"ids\": [";
    bool first = true;
    const std::string built_version = services.store.each_history_id([&](std::string_view id) {
      if (!first) built += ", ";
      first = false;
      append_json_string(built, id);
    });
    built += "]}";
    reply.etag = quoted_tag(built_version);
    body = keep_ids_body(built_version, std::move(built));
  }
  reply.body = *body;  // the reply's own copy; the kept one serves the next page that asks
  return reply;
}

}  // namespace nimbrel
