#pragma once
// The settings keys, declared once. The table's order is the order of the settings file and of the
// public record, its defaults make a fresh record, and its rules validate every patch and every
// value read back from the file.
#include <string>
#include <string_view>
#include <vector>

#include "core/json.hpp"

namespace nimbrel {

// How a patch value for a key is checked and cleaned (settings_rules.cpp).
enum class SettingRule {
  Boolean,         // tolerant boolean; null means the key's default
  Integer,         // whole number, clamped into [low, high]
  Number,          // floating-point number, clamped into [low, high]
  Text,            // any value as text, cut to 500 characters
  Cookie,          // one trimmed line; the masked form coming back is ignored
  ProxyUrl,        // trimmed, cut to 500
  Timezone,        // a zone of the zone database
  AbsoluteFolder,  // empty or an absolute path
  RelativeFolder,  // empty or a safe path below the download root
  NameRule,        // non-empty naming rule of at most 500 characters
  NamingPresets,   // list of {name, note, rule}
  UserNames,       // map of user id to display name
  TagAliases,      // list of {alias, tags}
  FolderRows,      // list of {tag, folder}
  UgoiraFormat,
  NovelFormat,
  DateFormat,        // must hold at least one date or time token
  TagsSeparator,     // cut to 8 characters, blanks kept: a blank is a useful separator
  SeparatorOptions,  // list of texts; anything else is ignored
  Language,          // "en" or "zh"
  Theme,             // "dark" or "light"
  Filters,           // normalize_filters, never an error
};

struct SettingKey {
  std::string_view name;
  SettingRule rule;
  Json fallback;  // proxy_url and timezone take theirs from the environment instead
  long long low = 0;
  long long high = 0;
};

inline constexpr std::string_view kBuiltinProxy = "http://127.0.0.1:7890";

// The start-up defaults as the environment states them now: PIXIV_PROXY and TZ, trimmed, when set
// to something; else the built-in proxy and "Asia/Shanghai". Settings captures both once when it
// is built, because applying a zone rewrites TZ later.
std::string default_proxy();
std::string default_timezone();

const std::vector<SettingKey>& setting_keys();
const SettingKey* find_setting_key(std::string_view name);

// A complete record of defaults in table order.
Json default_settings(std::string_view proxy, std::string_view timezone);

struct PatchResult {
  Json values;  // the clean values, in the patch's order
  std::vector<std::string> errors;
};

// Checks every member of `patch` against its key's rule; unknown keys are ignored and one failing
// member never keeps the others out.
PatchResult validate_patch(const Json& patch);

}  // namespace nimbrel
