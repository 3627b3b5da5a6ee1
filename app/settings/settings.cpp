/*
 * Keeps one JSON record in memory and in the settings file, and changes both together. A change is
 * checked or converted first, then made in record_ under mutex_, then written by save(), which
 * copies the old file to the backups before replacing it; if the write throws, the earlier record
 * is put back. Typed reads run the stored value through its key's rule once more. Functions ending
 * in _locked expect the caller to hold mutex_. The process's time zone is set after the lock is
 * released.
 */
#include "settings/settings.hpp"

#include <algorithm>
#include <array>
#include <cmath>
#include <cstdlib>
#include <ctime>
#include <stdexcept>

#include "core/files.hpp"
#include "core/logger.hpp"
#include "core/text.hpp"
#include "core/values.hpp"
#include "filters/filters.hpp"
#include "platform/local_time.hpp"
#include "settings/settings_rules.hpp"
#include "settings/timezone.hpp"

namespace fs = std::filesystem;

namespace nimbrel {
namespace {

constexpr fs::perms kOwnerOnly = fs::perms::owner_read | fs::perms::owner_write;

// Local time as YYYYMMDD-HHMMSS: sorting the names as texts sorts the backups by age.
std::string backup_stamp(double ts) {
  std::time_t t = static_cast<std::time_t>(std::floor(ts));
  const std::tm local = local_time(t);
  char buf[32];
  std::strftime(buf, sizeof buf, "%Y%m%d-%H%M%S", &local);
  return buf;
}

// Deletes the oldest backups until `keep` are left: with seven names and keep 5, indexes 0 and 1
// go. Errors end up in ec, so a file that cannot be deleted is passed over.
void prune_backups(const fs::path& folder, std::size_t keep) {
  std::vector<std::string> names;
  std::error_code ec;
  for (fs::directory_iterator it(folder, ec), end; !ec && it != end; it.increment(ec)) {
    std::string name = path_text(it->path().filename());
    if (name.starts_with("settings-")) names.push_back(std::move(name));
  }
  if (names.size() <= keep) return;
  std::sort(names.begin(), names.end());
  for (std::size_t i = 0; i + keep < names.size(); ++i) fs::remove(folder / utf8_path(names[i]), ec);
}

const SettingKey& key_read_as(std::string_view name, SettingRule rule) {
  const SettingKey& key = setting_key(name);
  if (key.rule != rule) throw std::logic_error("setting " + std::string(name) + " read as another kind");
  return key;
}

}  // namespace

// Members are initialised in the order the class declares them, so record_ must stay declared
// after default_proxy_ and default_timezone_, which defaults() reads; load() needs clock_ as well,
// to name a set-aside file.
Settings::Settings(fs::path settings_path, fs::path backup_dir, Clock clock)
    : path_(std::move(settings_path)),
      backup_dir_(std::move(backup_dir)),
      clock_(clock ? std::move(clock) : Clock(now_ts)),
      default_proxy_(default_proxy()),
      default_timezone_(default_timezone()),
      record_(defaults()) {
  load();
}

Json Settings::defaults() const { return default_settings(default_proxy_, default_timezone_); }

void Settings::load() {
  Json stored = read_json(path_, nullptr);
  std::string zone;
  {
    std::lock_guard lock(mutex_);
    if (stored.is_null()) {
      // Moved away before save(): with no file left at path_, backup_locked() makes no backup, and
      // the broken text does not push a good backup out.
      set_aside_broken_file_locked();
      record_ = defaults();
      save();
    } else {
      // Starting from the defaults gives a value to keys the file lacks, which the at() calls
      // elsewhere count on. Values that fail their rule are absent from checked.values; JSON that
      // is not an object leaves the defaults in place without rewriting the file.
      Json record = defaults();
      if (stored.is_object()) {
        PatchResult checked = validate_patch(stored);
        for (auto& [key, value] : checked.values.items()) record[key] = std::move(value);
      }
      record["default_filters"] = normalize_filters(record["default_filters"]);
      record_ = std::move(record);
    }
    zone = record_.at("timezone").get<std::string>();
  }
  // Also on a first start: where the C library cannot read the zone from TZ (Windows), nothing
  // else would make the default zone the local one.
  apply_timezone(zone.empty() ? default_timezone_ : zone);
}

void Settings::set_aside_broken_file_locked() {
  std::error_code ec;
  if (!fs::exists(path_, ec)) return;
  auto seconds = static_cast<long long>(std::floor(clock_()));
  fs::path broken = path_;
  broken += ".broken-" + std::to_string(seconds);
  fs::rename(path_, broken, ec);  // a file we cannot move is simply overwritten
}

void Settings::save() {
  std::lock_guard lock(mutex_);
  backup_locked();
  atomic_write_json(path_, record_);
  std::error_code ec;
  fs::permissions(path_, kOwnerOnly, fs::perm_options::replace, ec);
}

void Settings::backup_locked() {
  try {
    std::error_code ec;
    if (!fs::exists(path_, ec)) return;
    fs::create_directories(backup_dir_);
    fs::path target = backup_dir_ / ("settings-" + backup_stamp(clock_()) + ".json");
    // One backup per second, holding the state before the first write of that second.
    if (!fs::exists(target)) {
      // Copied from the file and not from record_, which already holds the new values by the time
      // update() or set_account() saves.
      atomic_write_bytes(target, read_file(path_));
      fs::permissions(target, kOwnerOnly, fs::perm_options::replace, ec);
    }
    prune_backups(backup_dir_, kBackupsKept);
  } catch (const std::exception&) {
    // A backup that cannot be made must never stop the write it precedes.
  }
}

// `before` must be copied from record_ ahead of the first change. Without the restore, readers
// would see values that a restart loses.
void Settings::save_or_restore_locked(Json before) {
  try {
    save();
  } catch (...) {
    record_ = std::move(before);
    throw;
  }
}

Json Settings::get(std::string_view key, const Json& fallback) const {
  std::lock_guard lock(mutex_);
  auto it = record_.find(key);
  return it == record_.end() ? fallback : *it;
}

// The table holds null for these two rules, since their defaults depend on the environment the
// process started in.
Json Settings::default_of(const SettingKey& key) const {
  if (key.rule == SettingRule::ProxyUrl) return default_proxy_;
  if (key.rule == SettingRule::Timezone) return default_timezone_;
  return key.fallback;
}

// Load keeps only clean values, so this normally returns the stored one; reading through the rule
// anyway keeps every typed read within the table whatever put the value there.
Json Settings::checked(const SettingKey& key) const {
  // A key absent from the record is read as null; an outcome with an error, or with neither part,
  // gives the default.
  RuleOutcome outcome = check_setting(key, get(key.name));
  return outcome.value ? std::move(*outcome.value) : default_of(key);
}

long long Settings::int_setting(std::string_view key) const {
  return checked(key_read_as(key, SettingRule::Integer)).get<long long>();
}

double Settings::number_setting(std::string_view key) const {
  return checked(key_read_as(key, SettingRule::Number)).get<double>();
}

bool Settings::bool_setting(std::string_view key) const {
  return checked(key_read_as(key, SettingRule::Boolean)).get<bool>();
}

std::string Settings::text_setting(std::string_view key) const {
  const SettingKey& entry = setting_key(key);
  // Tests the default's type and not the rule, because many rules keep a text: Cookie, Timezone,
  // NameRule and others.
  if (!default_of(entry).is_string())
    throw std::logic_error("setting " + std::string(key) + " is not a text");
  return checked(entry).get<std::string>();
}

Json Settings::all() const {
  std::lock_guard lock(mutex_);
  return record_;
}

// Shared by public_record() and export_settings(): a new secret key has to be named here to stay
// out of both.
Json Settings::without_secrets_locked() const {
  Json out = Json::object();
  for (const auto& [key, value] : record_.items()) {
    if (key != "cookie" && key != "access_password") out[key] = value;
  }
  return out;
}

Json Settings::public_record() const {
  std::lock_guard lock(mutex_);
  Json out = without_secrets_locked();
  const auto& cookie = record_.at("cookie").get_ref<const std::string&>();
  out["cookie_set"] = !cookie.empty();
  out["cookie_masked"] = mask_secret(cookie, 4);
  out["proxy_default"] = default_proxy_;
  // Whether an access password is in force, and whether the environment's takes the place of the
  // stored one; the hash itself never leaves.
  out["access_password_set"] = !record_.at("access_password").get_ref<const std::string&>().empty() ||
                               !config().access_password.empty();
  out["access_password_env"] = !config().access_password.empty();
  return out;
}

Settings::UpdateResult Settings::update(const Json& patch) {
  PatchResult checked = validate_patch(patch);
  if (checked.values.empty()) return {all(), std::move(checked.errors)};
  Json record;
  {
    std::lock_guard lock(mutex_);
    Json before = record_;
    for (const auto& [key, value] : checked.values.items()) record_[key] = value;
    // Runs after the patch is copied in, so a patch with an empty cookie and logged_in true still
    // ends logged out. A masked cookie is missing from checked.values and does not count as
    // removed.
    auto cookie = checked.values.find("cookie");
    if (cookie != checked.values.end() && cookie->get_ref<const std::string&>().empty()) {
      // The account belongs to the cookie that was just removed.
      record_["logged_in"] = false;
      record_["user_id"] = "";
      record_["user_name"] = "";
      record_["user_avatar"] = "";
    }
    save_or_restore_locked(std::move(before));
    record = record_;
  }
  // Reached only after a successful write; a failed one throws before this, and the process keeps
  // its zone.
  auto zone = checked.values.find("timezone");
  if (zone != checked.values.end()) apply_timezone(zone->get<std::string>());
  return {std::move(record), std::move(checked.errors)};
}

void Settings::set_account(bool logged_in, const Json& user_id, const Json& name, const Json& avatar) {
  std::lock_guard lock(mutex_);
  Json before = record_;
  record_["logged_in"] = logged_in;
  record_["user_id"] = as_text(user_id);
  record_["user_name"] = as_text(name);
  record_["user_avatar"] = as_text(avatar);
  save_or_restore_locked(std::move(before));
}

Settings::UpdateResult Settings::import_settings(const Json& imported) {
  if (!imported.is_object()) return {all(), {"导入内容必须是 JSON 对象"}};
  const Json* body = &imported;
  // Tried in this order, one layer each: {data: {settings: {...}}} is opened twice, {settings:
  // {...}} once, and a bare record not at all.
  for (const char* wrapper : {"data", "settings"}) {
    auto it = body->find(wrapper);
    if (it != body->end() && it->is_object()) body = &*it;
  }
  // An imported file never sets who may use this server.
  Json settings = *body;
  settings.erase("access_password");
  return update(settings);
}

Json Settings::export_settings() const {
  std::lock_guard lock(mutex_);
  return Json{{"version", 1},
              {"exported_at", local_time_text(clock_(), false)},
              {"settings", without_secrets_locked()}};
}

// The stored proxy comes first if it is enabled and not blank; otherwise the environment is asked,
// but only with use_env_proxy on. There the first name in the list with a non-empty value wins,
// read afresh at each call.
std::string Settings::proxy_url() const {
  static constexpr std::array<const char*, 6> kEnvProxies = {"HTTPS_PROXY", "https_proxy", "HTTP_PROXY",
                                                             "http_proxy",  "ALL_PROXY",   "all_proxy"};
  std::lock_guard lock(mutex_);
  if (record_.at("proxy_enabled").get<bool>()) {
    std::string url = text::trim(record_.at("proxy_url").get<std::string>());
    if (!url.empty()) return url;
  }
  if (record_.at("use_env_proxy").get<bool>()) {
    for (const char* name : kEnvProxies) {
      const char* value = std::getenv(name);
      if (value && *value) return text::trim(value);
    }
  }
  return "";
}

}  // namespace nimbrel
