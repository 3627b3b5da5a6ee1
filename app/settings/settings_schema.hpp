#pragma once
// The settings keys, declared once. The table's order is the order of the settings file and of the
// public record, its defaults make a fresh record, and its rules validate every patch and every
// value read back from the file.
#include <string>
#include <string_view>
#include <vector>

#include "core/json.hpp"

namespace nimbrel {

// How a patch value for a key is checked and cleaned (settings_rules.cpp). `low` and `high` are the
// key's bounds in SettingKey.
enum class SettingRule {
  Boolean,         // tolerant boolean; null means the key's default
  Integer,         // whole number, clamped into [low, high]
  Number,          // floating-point number, clamped into [low, high]
  Text,            // any value as text, cut to `high` characters
  Cookie,          // one trimmed line cut to `high`; the masked form coming back is ignored
  ProxyUrl,        // trimmed, cut to `high`
  AccessPassword,  // empty, a stored hash, or a password of `low` to `high` characters to hash
  Timezone,        // a zone of the zone database
  AbsoluteFolder,  // empty or an absolute path, cut to `high`
  RelativeFolder,  // empty or a safe path below the download root
  NameRule,        // naming rule of `low` to `high` characters
  NamingPresets,   // up to `high` rows of {name, note, rule}
  UserNames,       // map of user id to display name, each cut to `high`
  TagAliases,      // up to `high` rows of {alias, tags}
  FolderRows,      // up to `high` rows of {tag, folder}
  UgoiraFormat,
  NovelFormat,
  DateFormat,        // cut to `high`, must hold at least one date or time token
  TagsSeparator,     // cut to `high` characters, blanks kept: a blank is a useful separator
  SeparatorOptions,  // list of texts; anything else is ignored
  Language,          // "en" or "zh"
  Theme,             // "dark" or "light"
  Filters,           // normalize_filters, never an error
};

// The most characters one text member of a list's rows keeps.
struct FieldCap {
  std::string_view member;
  std::size_t chars;
};

struct SettingKey {
  std::string_view name;
  SettingRule rule;
  Json fallback;  // proxy_url and timezone take theirs from the environment instead
  // A number's smallest and largest value, a text's fewest and most characters, a list's most rows.
  long long low = 0;
  long long high = 0;
  std::vector<FieldCap> fields = {};  // list rows only

  // The cap of the row member `member`; a rule asking for a member the table does not cap is a
  // programming error (std::logic_error).
  std::size_t field_chars(std::string_view member) const;
};

inline constexpr std::string_view kBuiltinProxy = "http://127.0.0.1:7890";

// The start-up defaults as the environment states them now: PIXIV_PROXY and TZ, trimmed, when set
// to something; else the built-in proxy and "Asia/Shanghai". Settings captures both once when it
// is built, because applying a zone rewrites TZ later.
std::string default_proxy();
std::string default_timezone();

const std::vector<SettingKey>& setting_keys();
const SettingKey* find_setting_key(std::string_view name);
// The key of that name; a name missing from the table is a programming error (std::logic_error).
const SettingKey& setting_key(std::string_view name);

// A complete record of defaults in table order.
Json default_settings(std::string_view proxy, std::string_view timezone);

// What a client needs to build a form from the table: for every key in table order, its name, its
// kind ("boolean", "integer", "number", "text", "list", "map" or "filters"), its default
// (`defaults` gives the record of defaults, so proxy_url and timezone show the environment's),
// and its bounds: `min` and `max` for numbers, `min_length` and `max_length` for texts that have
// them. The settings reply carries it as `schema`, so no bound is written twice.
Json settings_schema(const Json& defaults);

struct PatchResult {
  Json values;  // the clean values, in the patch's order
  std::vector<std::string> errors;
};

// Checks every member of `patch` against its key's rule; unknown keys are ignored and one failing
// member never keeps the others out.
PatchResult validate_patch(const Json& patch);

}  // namespace nimbrel
