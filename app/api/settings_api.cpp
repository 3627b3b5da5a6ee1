/*
 * Saves, reads, exports and imports the settings and checks the pixiv login. A save checks and
 * creates the download folder, drops a cookie that is masked or unchanged, updates the settings,
 * tries a new cookie on pixiv and then switches the download root. The save and the separate login
 * check share record_login, which writes the account back into the settings.
 */
#include "api/settings_api.hpp"

#include <filesystem>
#include <system_error>

#include "core/config.hpp"
#include "core/errors.hpp"
#include "core/text.hpp"
#include "pixiv/client.hpp"
#include "pixiv/web_api.hpp"
#include "platform/utf8_paths.hpp"
#include "settings/settings.hpp"
#include "store/event_log.hpp"

namespace fs = std::filesystem;

namespace nimbrel {
namespace {

std::string join_errors(const std::vector<std::string>& errors) {
  std::string out;
  for (const auto& e : errors) {
    if (!out.empty()) out += "；";
    out += e;
  }
  return out;
}

// A folder that already exists is no error, so saving the same path again passes.
void create_download_dir(const std::string& dir) {
  std::error_code ec;
  fs::create_directories(utf8_path(dir), ec);
  if (ec) throw ApiError("无法创建下载目录：" + ec.message(), 400);
}

// Runs the login check with the stored cookie and records the account it reports.
Json record_login(Services& services) {
  Json result = PixivApi(services.client).check_login();
  if (result.is_object() && result.value("logged_in", false)) {
    services.settings.set_account(true, as_text(result.value("user_id", Json())),
                                  as_text(result.value("name", Json())),
                                  as_text(result.value("avatar", Json())));
  } else {
    services.settings.set_account(false);
  }
  return result;
}

// The error list is empty because both callers throw on errors before they build this reply.
Json settings_reply(Services& services) {
  Json reply = Json::object();
  reply["ok"] = true;
  reply["errors"] = Json::array();
  reply["settings"] = services.settings.public_record();
  return reply;
}

}  // namespace

Json api_settings_save(Services& services, const Request& req, const RouteParams&) {
  const auto& body = req.body;
  // The settings may come wrapped in a "settings" object or as the body itself.
  Json patch = body.contains("settings") && body["settings"].is_object() ? body["settings"] : body;
  const bool desktop_dir_given = services.config.desktop_mode && patch.contains("desktop_download_dir");
  std::string desktop_dir;
  if (desktop_dir_given) {
    desktop_dir = text::trim(as_text(patch["desktop_download_dir"]));
    // Done before the update, so a bad folder is refused while the settings are still untouched.
    // An empty value is let through and selects the default root further down.
    if (!desktop_dir.empty()) {
      if (!utf8_path(desktop_dir).is_absolute()) throw ApiError("下载目录必须是绝对路径", 400);
      create_download_dir(desktop_dir);
    }
  }
  if (patch.contains("cookie") && patch["cookie"].is_string()) {
    // A reference into `patch`, so it must not be read after the erase. Removing a masked or
    // unchanged cookie keeps the update from seeing it and skips the login check.
    const auto& cookie = patch["cookie"].get_ref<const std::string&>();
    if (cookie.find("****") != std::string::npos ||
        text::trim(cookie) == services.settings.text_setting("cookie")) {
      patch.erase("cookie");
    }
  }
  // Must be read before the update, as the comparison below needs the old value.
  const std::string cookie_before = services.settings.text_setting("cookie");
  auto result = services.settings.update(patch);
  Json login = nullptr;
  // Only a cookie that was stored anew is checked: a run of "*" (the masked form sent back) is
  // dropped by validation and changes nothing.
  if (patch.contains("cookie") && services.settings.text_setting("cookie") != cookie_before) {
    login = record_login(services);
    bool ok = login.is_object() && login.value("logged_in", false);
    services.events.write(std::string("Cookie 已更新：") + (ok ? "登录成功" : "登录失败"));
  }
  // The root is switched only after the update reports no errors. The default root was not created
  // above, so it is made here; a given folder already exists by now.
  if (result.errors.empty() && desktop_dir_given) {
    fs::path root = desktop_dir.empty() ? services.config.default_download_root : utf8_path(desktop_dir);
    set_download_root(root);
    create_download_dir(path_text(root));
    services.events.write("下载目录已切换：" + path_text(root));
  }
  // Thrown after the login check, so a cookie stored despite errors in other fields has had its
  // account recorded.
  if (!result.errors.empty()) throw ApiError(join_errors(result.errors), 400);
  Json reply = settings_reply(services);
  reply["login"] = login;
  return reply;
}

Json api_settings_get(Services& services, const Request&, const RouteParams&) {
  Json reply = Json::object();
  reply["ok"] = true;
  reply["settings"] = services.settings.public_record();
  reply["schema"] = services.settings.schema();
  return reply;
}

// The export is the whole reply, without an "ok" member.
Json api_settings_export(Services& services, const Request&, const RouteParams&) {
  return services.settings.export_settings();
}

Json api_settings_import(Services& services, const Request& req, const RouteParams&) {
  auto result = services.settings.import_settings(req.body);
  if (!result.errors.empty()) throw ApiError(join_errors(result.errors), 400);
  return settings_reply(services);
}

// A failed login is not an error reply: "ok" stays true, the outcome is under "login", and
// record_login has cleared the account.
Json api_login_check(Services& services, const Request&, const RouteParams&) {
  Json login = record_login(services);
  if (login.is_object() && login.value("logged_in", false)) {
    services.events.write("Pixiv 登录状态有效：" + as_text(login.value("name", Json())));
  }
  Json reply = Json::object();
  reply["ok"] = true;
  reply["login"] = login;
  reply["settings"] = services.settings.public_record();
  return reply;
}

}  // namespace nimbrel
