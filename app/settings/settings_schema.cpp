/*
 * Defines every setting as one row of a table and derives the rest from it: the default record,
 * the description a client reads, and the checking of a patch. validate_patch() looks each name
 * up, hands the value to check_setting(), and sorts the outcome into values and errors. Adding a
 * setting means adding a row; a new rule needs a case in check_setting() too, and in kind_of() if
 * its value is not a text.
 */
#include "settings/settings_schema.hpp"

#include <stdexcept>

#include "core/config.hpp"
#include "core/text.hpp"
#include "filters/filters.hpp"
#include "settings/access_password.hpp"
#include "settings/settings_rules.hpp"

namespace nimbrel {

// PIXIV_PROXY replaces the built-in proxy as a default only; a proxy_url in the settings file
// still wins.
std::string default_proxy() {
  std::string value = env("PIXIV_PROXY");
  return value.empty() ? std::string(kBuiltinProxy) : text::trim(value);
}

std::string default_timezone() {
  std::string value = env("TZ");
  return value.empty() ? std::string("Asia/Shanghai") : text::trim(value);
}

// A row is name, rule, default, low, high and per-member caps. What low and high limit depends on
// the rule: the number itself for Integer and Number, characters for texts, rows for lists, and
// characters per name for user_names. A row whose rule calls most() needs high, as it is the size
// the value is cut to.
const std::vector<SettingKey>& setting_keys() {
  using R = SettingRule;
  // Built once, at the first call, and never changed, so the pointers and references the lookups
  // hand out stay valid. The null defaults of proxy_url and timezone are replaced in
  // default_settings() and Settings::default_of().
  static const std::vector<SettingKey> keys = {
      {"cookie", R::Cookie, "", 0, 500},
      {"logged_in", R::Boolean, false},
      {"user_id", R::Text, "", 0, 500},
      {"user_name", R::Text, "", 0, 500},
      {"user_avatar", R::Text, "", 0, 500},
      {"proxy_enabled", R::Boolean, true},
      {"proxy_url", R::ProxyUrl, nullptr, 0, 500},
      {"timezone", R::Timezone, nullptr},
      {"desktop_download_dir", R::AbsoluteFolder, "", 0, 1000},
      {"use_env_proxy", R::Boolean, false},
      {"download_root", R::RelativeFolder, ""},
      {"name_rule", R::NameRule, "pixiv/{user}-{user_id}/{id}-{title}", 1, 500},
      {"naming_presets",
       R::NamingPresets,
       Json::array(),
       0,
       50,
       {{"name", 60}, {"note", 200}, {"rule", 500}}},
      {"ugoira_format", R::UgoiraFormat, "webm"},
      {"ugoira_keep_zip", R::Boolean, false},
      {"ugoira_crf", R::Integer, 23, 0, 51},
      {"novel_format", R::NovelFormat, "txt"},
      {"novel_embed_images", R::Boolean, true},
      {"save_metadata", R::Boolean, false},
      {"save_description", R::Boolean, false},
      {"save_avatar", R::Boolean, false},
      {"save_cover", R::Boolean, false},
      {"write_xmp", R::Boolean, false},
      {"make_cbz", R::Boolean, false},
      {"cbz_only", R::Boolean, false},
      {"skip_downloaded", R::Boolean, true},
      {"skip_existing", R::Boolean, true},
      {"quick_download", R::Boolean, true},
      {"overwrite", R::Boolean, false},
      {"redownload_updated", R::Boolean, false},
      {"threads", R::Integer, 3, 1, 8},
      {"retries", R::Integer, 3, 0, 10},
      {"timeout", R::Integer, 30, 5, 300},
      {"rate_limit", R::Number, 1.0, 0, 10},
      {"date_format", R::DateFormat, "YYYY-MM-DD", 0, 40},
      {"tags_separator", R::TagsSeparator, ", ", 0, 8},
      {"tag_separator_options", R::SeparatorOptions, Json::array({", ", "#", "^", "&", "_", ",", " "})},
      {"max_filename_len", R::Integer, 210, 40, 240},
      {"serial_start", R::Integer, 0, 0, 1},
      {"zero_padding", R::Boolean, false},
      {"zero_padding_length", R::Integer, 3, 1, 6},
      {"no_serial_no_single", R::Boolean, true},
      {"no_serial_no_multi", R::Boolean, false},
      {"remove_emoji", R::Boolean, false},
      {"remove_at_from_username", R::Boolean, false},
      {"user_names", R::UserNames, Json::object(), 0, 100},
      {"tag_aliases", R::TagAliases, Json::array(), 0, 200, {{"alias", 100}, {"tags", 100}}},
      {"multi_image_folder", R::Text, "", 0, 500},
      {"multi_image_folder_min_pages", R::Integer, 2, 2, 100},
      {"r18_g_folder", R::Text, "", 0, 500},
      {"match_tag_folders", R::FolderRows, Json::array(), 0, 100, {{"tag", 100}, {"folder", 200}}},
      {"match_bookmark_tag_folders", R::FolderRows, Json::array(), 0, 100, {{"tag", 100}, {"folder", 200}}},
      {"language", R::Language, "zh"},
      {"theme", R::Theme, "light"},
      {"scheduler_enabled", R::Boolean, true},
      {"scheduler_scan_seconds", R::Integer, 30, 10, 3600},
      {"access_password", R::AccessPassword, "", static_cast<long long>(kAccessPasswordMinChars), 128},
      {"access_loopback_login", R::Boolean, false},
      {"default_filters", R::Filters, default_filters()},
  };
  return keys;
}

// Returns null for an unknown name, which suits names that arrive in a patch; setting_key() throws
// instead, for names written in the code.
const SettingKey* find_setting_key(std::string_view name) {
  for (const auto& key : setting_keys()) {
    if (key.name == name) return &key;
  }
  return nullptr;
}

const SettingKey& setting_key(std::string_view name) {
  const SettingKey* key = find_setting_key(name);
  if (!key) throw std::logic_error("no setting named " + std::string(name));
  return *key;
}

// Throws when the row lists no such member, so a checker cannot run with a missing cap; for
// naming_presets, "rule" gives 500.
std::size_t SettingKey::field_chars(std::string_view member) const {
  for (const auto& field : fields) {
    if (field.member == member) return field.chars;
  }
  throw std::logic_error(std::string(name) + " caps no member " + std::string(member));
}

// The record holds every key of the table, which Settings relies on when it reads with at().
Json default_settings(std::string_view proxy, std::string_view timezone) {
  Json record = Json::object();
  for (const auto& key : setting_keys()) {
    std::string name(key.name);
    if (key.rule == SettingRule::ProxyUrl) {
      record[name] = proxy;
    } else if (key.rule == SettingRule::Timezone) {
      record[name] = timezone;
    } else {
      record[name] = key.fallback;
    }
  }
  return record;
}

namespace {

const char* kind_of(SettingRule rule) {
  switch (rule) {
    case SettingRule::Boolean:
      return "boolean";
    case SettingRule::Integer:
      return "integer";
    case SettingRule::Number:
      return "number";
    case SettingRule::NamingPresets:
    case SettingRule::TagAliases:
    case SettingRule::FolderRows:
    case SettingRule::SeparatorOptions:
      return "list";
    case SettingRule::UserNames:
      return "map";
    case SettingRule::Filters:
      return "filters";
    default:
      return "text";
  }
}

}  // namespace

Json settings_schema(const Json& defaults) {
  Json out = Json::array();
  for (const auto& key : setting_keys()) {
    std::string name(key.name);
    Json entry = Json::object();
    entry["key"] = name;
    const char* kind = kind_of(key.rule);
    entry["kind"] = kind;
    // The caller's defaults come first because they carry the actual proxy and zone, where
    // key.fallback is null.
    entry["default"] = defaults.contains(name) ? defaults[name] : key.fallback;
    if (key.rule == SettingRule::Integer) {
      entry["min"] = key.low;
      entry["max"] = key.high;
    } else if (key.rule == SettingRule::Number) {
      entry["min"] = static_cast<double>(key.low);
      entry["max"] = static_cast<double>(key.high);
    } else if (std::string_view(kind) == "text" && key.high > 0) {
      // Only texts with an upper bound get lengths: name_rule gives 1 and 500, cookie only a
      // maximum of 500. Lists and maps get no limits here, though their rules apply them.
      if (key.low > 0) entry["min_length"] = key.low;
      entry["max_length"] = key.high;
    }
    out.push_back(std::move(entry));
  }
  return out;
}

PatchResult validate_patch(const Json& patch) {
  PatchResult result{Json::object(), {}};
  if (!patch.is_object()) {
    result.errors.push_back("设置必须是对象");
    return result;
  }
  for (const auto& [name, value] : patch.items()) {
    const SettingKey* key = find_setting_key(name);
    // Unknown names are skipped without an error, so a client can send back a public record with
    // its extra members, such as cookie_set.
    if (!key) continue;
    RuleOutcome outcome = check_setting(*key, value);
    // An outcome with neither part, such as a masked cookie, adds nothing to either side, and
    // update() leaves the stored value alone.
    if (outcome.value) result.values[name] = std::move(*outcome.value);
    if (outcome.error) result.errors.push_back(std::move(*outcome.error));
  }
  return result;
}

}  // namespace nimbrel
