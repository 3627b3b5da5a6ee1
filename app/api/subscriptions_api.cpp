/*
 * Manages follow subscriptions by turning partial request bodies into complete stored records.
 * Create and edit share subscription_payload, whose helpers pick a field from the body, then the
 * stored record, then a default, and throw before anything is written when a value is refused.
 * Endpoints for one subscription look up the record first, so an unknown id is refused whatever
 * the body holds. Create, edit and toggle write to the store and wake the scheduler afterwards, so
 * that the new state is already there when it looks.
 */
#include "api/subscriptions_api.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <random>

#include "api/request_values.hpp"
#include "core/errors.hpp"
#include "core/paths.hpp"
#include "core/text.hpp"
#include "core/values.hpp"
#include "filters/filters.hpp"
#include "http/handler.hpp"
#include "naming/naming.hpp"
#include "pixiv/client.hpp"
#include "pixiv/web_api.hpp"
#include "settings/settings.hpp"
#include "store/event_log.hpp"
#include "store/store.hpp"
#include "subscriptions/scheduler.hpp"

namespace nimbrel {
namespace {

// The three interval limits are in minutes, like interval_minutes; the two delays after them are
// in seconds, because they are added to now_ts().
constexpr long long kDefaultInterval = 60;
constexpr long long kMinInterval = 5;
constexpr long long kMaxInterval = 10080;  // one week
constexpr double kFirstCheckDelay = 10;
constexpr double kEnabledCheckDelay = 5;

// The value `key` takes: the body's when it holds one (null counts as absent), else the base's,
// else null.
Json given(const Json& body, const Json& base, const char* key) {
  // An empty string is a value, not an absence: a body with path "" clears a stored path, while
  // path null keeps it.
  for (const Json* source : {&body, &base}) {
    if (!source->is_object()) continue;
    auto it = source->find(key);
    if (it != source->end() && !it->is_null()) return *it;
  }
  return nullptr;
}

// The contains test has to come first, since indexing a const object with a missing key is
// undefined. An empty result lets callers chain their fallbacks with value_or.
std::optional<long long> int_member(const Json& object, const char* key) {
  if (!object.is_object() || !object.contains(key)) return std::nullopt;
  return parse_int(object[key]);
}

// Empty text fails too, so a uid that is missing everywhere is refused by the same test as one
// with a sign or a letter.
bool all_digits(const std::string& s) {
  return !s.empty() && std::all_of(s.begin(), s.end(), [](char c) { return c >= '0' && c <= '9'; });
}

std::string read_uid(const Json& body, const Json& base) {
  std::string uid = text::trim(as_text(given(body, base, "uid")));
  if (!all_digits(uid)) throw ApiError("追更需要有效的作者 UID", 400);
  return uid;
}

// The first non-blank of the body's name, the stored name, the author's name and the user id.
std::string read_name(const Json& body, const Json& base, const Json& profile, const std::string& uid) {
  // Unlike given(), a blank value falls through to the next source. An edit that sends "  " over a
  // stored "A" therefore keeps "A" and does not go back to the author's name.
  for (const Json* source : {&body, &base, &profile}) {
    if (!source->is_object()) continue;
    std::string name = text::trim(as_text(source->value("name", Json())));
    if (!name.empty()) return name;
  }
  return uid;
}

std::string read_path(const Json& body, const Json& base) {
  const std::string path = text::trim(as_text(given(body, base, "path")));
  // An empty path is valid and skips the check; any other must pass safe_relpath, whose ValueError
  // becomes a 400 with its own message.
  if (path.empty()) return path;
  try {
    return safe_relpath(path);
  } catch (const ValueError& e) {
    throw ApiError(e.what(), 400);
  }
}

long long read_interval(const Json& body, const Json& base) {
  // A body value that can't be read as an integer falls back to the stored interval, then to 60.
  long long minutes = int_member(body, "interval_minutes")
                          .value_or(int_member(base, "interval_minutes").value_or(kDefaultInterval));
  // Zero is replaced before the clamp, which would otherwise make it 5: 0 gives 60, 3 gives 5 and
  // 20000 gives 10080.
  if (minutes == 0) minutes = kDefaultInterval;
  return clamp(minutes, kMinInterval, kMaxInterval);
}

// The given filters laid over the default filters key by key, so a partial record from the
// editor keeps the user's defaults for everything it leaves out.
Json read_filters(const Json& body, const Json& base, const Settings& settings) {
  Json filters = settings.get("default_filters", Json::object());
  if (!filters.is_object()) filters = Json::object();
  // The body's filters replace the stored ones as a whole. A key the body leaves out comes from
  // the user's defaults, not from the stored record; the stored filters count only when the body
  // sends none.
  const Json own = given(body, base, "filters");
  if (own.is_object()) {
    for (const auto& [key, value] : own.items()) filters[key] = value;
  }
  filters = normalize_filters(filters);
  if (auto problem = date_range_error(filters)) throw ApiError("筛选条件无效：" + *problem, 400);
  return filters;
}

Json read_options(const Json& body, const Json& base, const Settings& settings) {
  // Chosen as a whole, like the filters: once the body sends options, a key missing there is
  // filled from the settings and not from the stored options.
  Json own = given(body, base, "options");
  if (!own.is_object()) own = Json::object();
  auto text_option = [&](const char* key) {
    const Json value = own.value(key, Json());
    return Json(value.is_null() ? settings.text_setting(key) : as_text(value));
  };
  const SettingKey& threads_key = setting_key("threads");
  long long threads = int_member(own, "threads").value_or(settings.int_setting("threads"));
  // Zero means the setting's built-in fallback, and the result is later clamped to the limits
  // declared for that key.
  if (threads == 0) threads = threads_key.fallback.get<long long>();
  Json options = Json::object();
  options["ugoira_format"] = text_option("ugoira_format");
  options["novel_format"] = text_option("novel_format");
  // make_zip and write_xmp have no fallback in the settings, unlike the other switches here.
  options["make_zip"] = truthy(own.value("make_zip", Json()));
  for (const char* key : {"make_cbz", "cbz_only"}) {
    const Json value = own.value(key, Json());
    options[key] = value.is_null() ? settings.bool_setting(key) : parse_bool(value);
  }
  options["write_xmp"] = truthy(own.value("write_xmp", Json()));
  options["threads"] = clamp(threads, threads_key.low, threads_key.high);
  // Fixed, whatever the body or the stored record says.
  options["skip_downloaded"] = true;
  const Json redownload = own.value("redownload_updated", Json());
  options["redownload_updated"] =
      redownload.is_null() ? settings.bool_setting("redownload_updated") : parse_bool(redownload);
  return options;
}

bool read_enabled(const Json& body, const Json& base) {
  if (body.is_object() && body.contains("enabled") && !body["enabled"].is_null())
    return parse_bool(body["enabled"]);
  // An edit that doesn't mention the switch keeps its stored state; a create, which has no base,
  // starts enabled.
  if (base.is_object() && base.contains("enabled")) return parse_bool(base["enabled"]);
  return true;
}

// "s" and eight hex digits from four random bytes.
std::string new_subscription_id(const Store& store) {
  // One generator per thread, so requests on different threads share no generator state and need
  // no lock.
  static thread_local std::mt19937 rng{std::random_device{}()};
  std::string id;
  do {
    id = fmt::format("s{:08x}", static_cast<std::uint32_t>(rng()));
  } while (store.get_subscription(id));
  return id;
}

// The subscription a one-subscription path names; refuses with 404 when there is none.
Json existing_subscription(Services& services, const RouteParams& params) {
  auto stored = services.store.get_subscription(params.id);
  if (!stored) throw ApiError("订阅不存在", 404);
  return std::move(*stored);
}

Json subscription_reply(Services& services, const std::string& sub_id) {
  Json reply = Json::object();
  reply["ok"] = true;
  // Read back from the store so the reply shows the whole record after the update, or an empty
  // object if it has been deleted meanwhile.
  reply["subscription"] = services.store.get_subscription(sub_id).value_or(Json::object());
  return reply;
}

}  // namespace

Json api_subscription_create(Services& services, const Request& req, const RouteParams&) {
  Json record = Json::object();
  record["id"] = new_subscription_id(services.store);
  // The null base makes every fallback skip the stored record. The payload has no "id", so the one
  // set above survives the merge, and a refusal here leaves nothing stored.
  record.update(subscription_payload(services, req.body, nullptr));
  record["last_check"] = nullptr;
  record["next_check"] = now_ts() + kFirstCheckDelay;
  record["last_status"] = "";
  record["last_error"] = "";
  record["new_count"] = 0;
  Json stored = services.store.add_subscription(record);
  services.scheduler.wake();
  services.events.write(
      fmt::format("新增追更订阅：{}（{}）", as_text(record["name"]), as_text(record["uid"])));
  Json reply = Json::object();
  reply["ok"] = true;
  reply["subscription"] = std::move(stored);
  return reply;
}

Json api_subscription_toggle(Services& services, const Request& req, const RouteParams& params) {
  const Json stored = existing_subscription(services, params);
  const std::string sub_id = as_text(stored["id"]);
  // Without a usable "enabled" in the body the stored state is flipped. A record lacking the field
  // counts as enabled, so its first toggle turns it off.
  const bool enabled = req.body.contains("enabled") && !req.body["enabled"].is_null()
                           ? parse_bool(req.body["enabled"])
                           : !parse_bool(stored.value("enabled", Json(true)));
  Json fields = {{"enabled", enabled}};
  // A disabled subscription keeps its next_check, so enabling it through an edit makes it due
  // at that old time; the toggle instead gives it a fresh start a few seconds out.
  if (enabled) fields["next_check"] = now_ts() + kEnabledCheckDelay;
  services.store.update_subscription(sub_id, fields);
  services.scheduler.wake();
  return subscription_reply(services, sub_id);
}

Json subscription_payload(Services& services, const Json& body, const Json& base) {
  // Checked before the profile lookup, so a malformed uid costs no request to pixiv. The lookup
  // runs on edits too, and an edit fails when it fails.
  const std::string uid = read_uid(body, base);
  const Json profile = PixivApi(services.client).user_profile(uid);

  std::string rule = text::trim(as_text(given(body, base, "naming_rule")));
  // The rule in force now is written into the record, so a later change of the name_rule setting
  // does not reach this subscription until it is saved with a blank rule.
  if (rule.empty()) rule = text::trim(services.settings.text_setting("name_rule"));
  services.naming.validate_rule(rule);

  Json payload = Json::object();
  payload["uid"] = uid;
  payload["name"] = read_name(body, base, profile, uid);
  payload["enabled"] = read_enabled(body, base);
  payload["interval_minutes"] = read_interval(body, base);
  payload["path"] = read_path(body, base);
  payload["naming_rule"] = rule;
  payload["filters"] = read_filters(body, base, services.settings);
  payload["options"] = read_options(body, base, services.settings);
  return payload;
}

Json api_subscriptions_list(Services& services, const Request&, const RouteParams&) {
  Json reply = Json::object();
  reply["ok"] = true;
  reply["subscriptions"] = services.store.list_subscriptions();
  return reply;
}

Json api_subscription_update(Services& services, const Request& req, const RouteParams& params) {
  const Json stored = existing_subscription(services, params);
  // The payload holds no next_check or last_ fields, so an edit sends no new check time.
  services.store.update_subscription(params.id, subscription_payload(services, req.body, stored));
  services.scheduler.wake();
  return subscription_reply(services, params.id);
}

Json api_subscription_delete(Services& services, const Request& req, const RouteParams& params) {
  // Read before the deletion because the log line below still needs the name.
  const Json stored = existing_subscription(services, params);
  if (!parse_bool(req.body.value("confirm", Json()))) throw ApiError("删除订阅需要 confirm=true", 400);
  services.store.delete_subscription(params.id);
  services.events.write("已删除追更订阅：" + as_text(stored.value("name", Json())));
  return {{"ok", true}};
}

Json api_subscription_check(Services& services, const Request&, const RouteParams& params) {
  // The lookup is made for its 404: the background check can no longer change this reply once it
  // is sent.
  existing_subscription(services, params);
  services.scheduler.check_in_background(params.id);
  return {{"ok", true}, {"status", "accepted"}};
}

Json api_subscription_unknown_action(Services& services, const Request&, const RouteParams& params) {
  existing_subscription(services, params);
  // There is no return after this call, so the handler depends on it throwing.
  refuse_unknown_action(params);
}

Json api_subscription_not_allowed(Services& services, const Request&, const RouteParams& params) {
  existing_subscription(services, params);
  refuse_method();
}

}  // namespace nimbrel
