/*
 * Reports the server's state to the front end, hands out the log in steps and runs two desktop
 * actions. Each handler builds a fresh Json reply from the shared Services and keeps no state
 * between calls, so a client that follows the log has to send back its own position. The desktop
 * actions pass one guard first, which refuses with 403 before anything is opened or ended.
 */
#include "api/status_api.hpp"

#include <chrono>
#include <cmath>
#include <thread>

#include "core/config.hpp"
#include "core/errors.hpp"
#include "core/values.hpp"
#include "http/handler.hpp"
#include "pixiv/cooldown.hpp"
#include "platform/desktop.hpp"
#include "platform/system.hpp"
#include "platform/utf8_paths.hpp"
#include "settings/access_password.hpp"
#include "settings/settings.hpp"
#include "store/event_log.hpp"
#include "store/store.hpp"
#include "subscriptions/scheduler.hpp"

namespace nimbrel {
namespace {

// Keeps the same four keys when the space can't be read, so the page needs no special case beyond
// the text. "used" comes from the free count but "free" reports the available count, so the two
// need not add up to "total".
Json disk_usage(const std::filesystem::path& folder) {
  Json disk = Json::object();
  const std::optional<DiskSpace> space = disk_space(folder);
  if (!space) {
    disk["total"] = 0;
    disk["used"] = 0;
    disk["free"] = 0;
    disk["text"] = "不可用";
    return disk;
  }
  const std::uint64_t total = space->total;
  const std::uint64_t used = space->total - space->free;
  disk["total"] = total;
  disk["used"] = used;
  disk["free"] = space->available;
  disk["text"] = human_size(used) + " / " + human_size(total);
  return disk;
}

// Throws instead of returning a flag, so a caller must run it before its first side effect.
void require_desktop(const Services& services) {
  if (!services.config.desktop_mode) throw ApiError("仅 Windows 客户端可用", 403);
}

}  // namespace

Json api_status(Services& services, const Request&, const RouteParams&) {
  const auto& cfg = services.config;
  // One local copy serves the three user fields below; being non-const, it gives null for a key
  // that is absent.
  Json settings = services.settings.all();
  Json reply = Json::object();
  reply["ok"] = true;
  reply["version"] = cfg.version;
  reply["logged_in"] = services.settings.bool_setting("logged_in");
  reply["user"] = {
      {"id", settings["user_id"]}, {"name", settings["user_name"]}, {"avatar", settings["user_avatar"]}};
  std::string proxy = services.settings.proxy_url();
  reply["proxy"] = proxy.empty() ? "直连" : proxy;
  reply["settings"] = services.settings.public_record();
  reply["desktop"] = cfg.desktop_mode;
  const std::string timezone = services.settings.text_setting("timezone");
  auto root = download_root();
  reply["environment"] = {
      {"timezone", timezone},
      {"port", cfg.port},
      {"data_dir", path_text(cfg.data_dir)},
      {"container_download_root", path_text(root)},
      {"host_download_path", cfg.host_download_path},
      {"env_editable", {"TZ", "PIXIV_PROXY"}},
      {"env_requires_restart", {"PIXIV_DOWNLOAD_PATH", "PORT"}},
  };
  Json stats = services.store.stats();
  // Copied out before the next line moves stats into the reply, since the moved-from value can't
  // be relied on for the scheduler block.
  Json subscriptions = stats["subscriptions"];
  reply["stats"] = std::move(stats);
  reply["disk"] = disk_usage(root);
  // Rounded down to whole seconds, so 59.9 seconds of running shows as 59.
  reply["uptime"] = static_cast<long long>(std::floor(now_ts() - services.started));
  const auto loop = services.scheduler.counters();
  reply["scheduler"] = {{"enabled", services.settings.bool_setting("scheduler_enabled")},
                        {"subscriptions", subscriptions},
                        {"scans", loop.scans},
                        {"checks", loop.checks}};
  // Who may use this server from the network; `warning` when it listens beyond loopback without
  // an access password.
  reply["access"] = access_status(services.settings, cfg);
  // While pixiv's rate limit holds every request, the header says for how long.
  const long long cooldown = shared_cooldown().remaining_seconds();
  reply["cooldown"] = {{"active", cooldown > 0}, {"seconds", cooldown}};
  if (!services.database_notice.empty()) reply["database_notice"] = services.database_notice;
  return reply;
}

Json api_stats(Services& services, const Request&, const RouteParams&) {
  return {{"ok", true}, {"stats", services.store.stats()}};
}

Json api_logs(Services& services, const Request& req, const RouteParams&) {
  // A missing, unreadable or negative position becomes 0.
  long long after_id = std::max(0LL, parse_int(Json(req.param("after_id")), 0).value_or(0));
  long long limit = parse_int(Json(req.param("limit")), 300).value_or(300);
  // Zero means the default, while other values are forced into range: 0 gives 300, -5 gives 1 and
  // 5000 gives 1000.
  if (limit == 0) limit = 300;
  limit = clamp(limit, 1LL, 1000LL);
  auto logs = services.store.recent_logs(limit, after_id);
  // With no new entries the caller's own position is echoed, so a poll that sent 120 gets 120 back
  // and does not start over from 0.
  Json last_id = logs.empty() ? Json(after_id) : logs.back()["id"];
  Json reply = Json::object();
  reply["ok"] = true;
  reply["logs"] = std::move(logs);
  reply["last_id"] = std::move(last_id);
  return reply;
}

Json api_desktop_shutdown(Services& services, const Request&, const RouteParams&) {
  require_desktop(services);
  services.events.write("客户端请求退出");
  // The half second lets the reply reach the browser; nothing is stopped or closed, so running
  // tasks are found interrupted at the next start.
  std::thread([] {
    // The thread must be detached: destroying a std::thread that is still joinable would terminate
    // the process at once, before the reply is sent.
    std::this_thread::sleep_for(std::chrono::milliseconds(500));
    ::_exit(0);
  }).detach();
  return {{"ok", true}};
}

Json api_desktop_open_folder(Services& services, const Request&, const RouteParams&) {
  require_desktop(services);
  auto root = download_root();
  try {
    open_folder(root);
  } catch (const std::exception& e) {
    // The desktop's own error text is kept in the message, and the failure is reported as 500
    // because the request itself was valid.
    throw ApiError(std::string("无法打开下载目录：") + e.what(), 500);
  }
  return {{"ok", true}, {"path", path_text(root)}};
}

}  // namespace nimbrel
