#include "api/settings_api.hpp"

#include <filesystem>
#include <system_error>

#include "core/config.hpp"
#include "core/errors.hpp"
#include "core/text.hpp"
#include "server/app.hpp"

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

void create_download_dir(const std::string& dir) {
  std::error_code ec;
  fs::create_directories(dir, ec);
  if (ec) throw ApiError("无法创建下载目录：" + ec.message(), 400);
}

// Runs the login check with the stored cookie and records the account it reports.
Json record_login(App& app) {
  Json result = app.check_login();
  if (result.is_object() && result.value("logged_in", false)) {
    app.settings().set_account(true, as_text(result.value("user_id", Json())),
                               as_text(result.value("name", Json())),
                               as_text(result.value("avatar", Json())));
  } else {
    app.settings().set_account(false);
  }
  return result;
}

Json settings_reply(App& app) {
  Json reply = Json::object();
  reply["ok"] = true;
  reply["errors"] = Json::array();
  reply["settings"] = app.settings().public_record();
  return reply;
}

Json save_settings(App& app, const Request& req) {
  const auto& body = req.body;
  Json patch = body.contains("settings") && body["settings"].is_object() ? body["settings"] : body;
  const bool desktop_dir_given = config().desktop_mode && patch.contains("desktop_download_dir");
  std::string desktop_dir;
  if (desktop_dir_given) {
    desktop_dir = text::trim(as_text(patch["desktop_download_dir"]));
    if (!desktop_dir.empty()) {
      if (!fs::path(desktop_dir).is_absolute()) throw ApiError("下载目录必须是绝对路径", 400);
      create_download_dir(desktop_dir);
    }
  }
  if (patch.contains("cookie") && patch["cookie"].is_string()) {
    const auto& cookie = patch["cookie"].get_ref<const std::string&>();
    if (cookie.find("****") != std::string::npos ||
        text::trim(cookie) == app.settings().text_setting("cookie")) {
      patch.erase("cookie");
    }
  }
  const std::string cookie_before = app.settings().text_setting("cookie");
  auto result = app.settings().update(patch);
  Json login = nullptr;
  // Only a cookie that was stored anew is checked: a run of "*" (the masked form sent back) is
  // dropped by validation and changes nothing.
  if (patch.contains("cookie") && app.settings().text_setting("cookie") != cookie_before) {
    login = record_login(app);
    bool ok = login.is_object() && login.value("logged_in", false);
    app.log(std::string("Cookie 已更新：") + (ok ? "登录成功" : "登录失败"));
  }
  if (result.errors.empty() && desktop_dir_given) {
    fs::path root = desktop_dir.empty() ? config().default_download_root : fs::path(desktop_dir);
    set_download_root(root);
    create_download_dir(root.string());
    app.log("下载目录已切换：" + root.string());
  }
  if (!result.errors.empty()) throw ApiError(join_errors(result.errors), 400);
  Json reply = settings_reply(app);
  reply["login"] = login;
  return reply;
}

}  // namespace

Json api_settings(App& app, const Request& req, const RouteParams&) {
  if (req.method != "GET") return save_settings(app, req);
  Json reply = Json::object();
  reply["ok"] = true;
  reply["settings"] = app.settings().public_record();
  return reply;
}

Json api_settings_export(App& app, const Request&, const RouteParams&) {
  return app.settings().export_settings();
}

Json api_settings_import(App& app, const Request& req, const RouteParams&) {
  auto result = app.settings().import_settings(req.body);
  if (!result.errors.empty()) throw ApiError(join_errors(result.errors), 400);
  return settings_reply(app);
}

Json api_login_check(App& app, const Request&, const RouteParams&) {
  Json login = record_login(app);
  if (login.is_object() && login.value("logged_in", false)) {
    app.log("Pixiv 登录状态有效：" + as_text(login.value("name", Json())));
  }
  Json reply = Json::object();
  reply["ok"] = true;
  reply["login"] = login;
  reply["settings"] = app.settings().public_record();
  return reply;
}

}  // namespace nimbrel
