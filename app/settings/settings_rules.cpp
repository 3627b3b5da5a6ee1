/*
 * Turns the value offered for one setting into a clean value, an error text, or nothing.
 * check_setting() picks the checker by the key's rule, and the checkers take their limits from the
 * key's table row. The same rules run on patches, on the stored file and on typed reads, so a
 * value accepted once passes through its rule again and must come out usable. Errors reach the
 * user only from a patch; loading and typed reads use the default instead.
 */
#include "settings/settings_rules.hpp"

#include <algorithm>
#include <array>
#include <filesystem>

#include "core/errors.hpp"
#include "core/paths.hpp"
#include "core/text.hpp"
#include "core/values.hpp"
#include "filters/filters.hpp"
#include "settings/access_password.hpp"
#include "settings/timezone.hpp"

namespace nimbrel {
namespace {

RuleOutcome keep(Json value) { return {std::move(value), std::nullopt}; }
RuleOutcome fail(std::string error) { return {std::nullopt, std::move(error)}; }

std::string key_text(const SettingKey& key) { return std::string(key.name); }

// The most characters (or rows) the key keeps.
std::size_t most(const SettingKey& key) { return static_cast<std::size_t>(key.high); }

// A member of an object row as text; a missing member reads like null.
std::string member_text(const Json& row, const char* name) {
  auto it = row.find(name);
  return it == row.end() ? std::string() : as_text(*it);
}

template <std::size_t N>
bool is_one_of(const std::string& value, const std::array<std::string_view, N>& allowed) {
  return std::find(allowed.begin(), allowed.end(), value) != allowed.end();
}

// A value parse_int() cannot read is an error, but a number out of range is moved to the nearest
// bound: for threads (1 to 8), 20 becomes 8 and 0 becomes 1.
RuleOutcome check_integer(const SettingKey& key, const Json& value) {
  auto n = parse_int(value);
  if (!n) return fail(key_text(key) + " 必须是整数");
  return keep(clamp(*n, key.low, key.high));
}

RuleOutcome check_number(const SettingKey& key, const Json& value) {
  auto x = parse_float(value);
  if (!x) return fail(key_text(key) + " 必须是数字");
  return keep(clamp(*x, static_cast<double>(key.low), static_cast<double>(key.high)));
}

RuleOutcome check_cookie(const SettingKey& key, const Json& value) {
  std::string cookie = text::trim(as_text(value));
  // The settings view shows the cookie masked; saving the form again must not overwrite it.
  if (!cookie.empty() && cookie.find_first_not_of('*') == std::string::npos) return {};
  // Line breaks become spaces, so the cookie stays on one line. The last trim is for a space or
  // line break that the cut left at the end.
  cookie = text::cut(cookie, most(key));
  std::replace(cookie.begin(), cookie.end(), '\r', ' ');
  std::replace(cookie.begin(), cookie.end(), '\n', ' ');
  return keep(text::trim(cookie));
}

// The stored form is the hash; a patch brings the password itself, which is hashed here and never
// kept. An empty value removes the password.
RuleOutcome check_access_password(const SettingKey& key, const Json& value) {
  // Not trimmed: spaces count as part of the password.
  std::string password = value.is_null() ? std::string() : as_text(value);
  // Tested before the length limits, which are for a typed password: a stored hash must pass
  // unchanged each time the file is loaded or the key is read.
  if (password.empty() || is_access_password_hash(password)) return keep(password);
  const auto length = static_cast<long long>(text::length(password));
  if (length < key.low) return fail("访问密码至少需要 " + std::to_string(key.low) + " 个字符");
  if (length > key.high) return fail("访问密码不能超过 " + std::to_string(key.high) + " 个字符");
  return keep(hash_access_password(password));
}

RuleOutcome check_timezone(const Json& value) {
  std::string zone = text::trim(as_text(value));
  if (!is_valid_zone(zone)) return fail("时区无效（示例：Asia/Shanghai）");
  return keep(zone);
}

RuleOutcome check_absolute_folder(const SettingKey& key, const Json& value) {
  std::string folder = text::trim(as_text(value));
  if (folder.find('\0') != std::string::npos) return fail("下载目录包含非法字符");
  // What counts as absolute depends on the platform: C:\pics passes on Windows but not on Linux,
  // /pics the other way round. An empty text passes and clears the folder.
  if (!folder.empty() && !utf8_path(folder).is_absolute()) return fail("下载目录必须是绝对路径");
  return keep(text::cut(folder, most(key)));
}

RuleOutcome check_relative_folder(const Json& value) {
  std::string folder = text::trim(as_text(value));
  std::replace(folder.begin(), folder.end(), '\\', '/');
  auto first = folder.find_first_not_of('/');
  if (first == std::string::npos) return keep("");
  folder = folder.substr(first, folder.find_last_not_of('/') - first + 1);
  try {
    return keep(safe_relpath(std::string_view(folder)));
  } catch (const ValueError& e) {
    return fail(std::string("默认保存子目录无效：") + e.what());
  }
}

// Too long a rule is refused and not cut, since a cut could fall inside a {placeholder}; with low
// at 1, an empty one is refused too.
RuleOutcome check_name_rule(const SettingKey& key, const Json& value) {
  std::string rule = text::trim(as_text(value));
  const auto length = static_cast<long long>(text::length(rule));
  if (length < key.low || length > key.high)
    return fail("命名规则不能为空且不能超过 " + std::to_string(key.high) + " 字符");
  return keep(rule);
}

// Rows that do not fit are left out without an error. The limit of 50 counts rows read and not
// rows kept: of 52 rows with one bad among the first 50, 49 remain.
RuleOutcome check_naming_presets(const SettingKey& key, const Json& value) {
  if (!value.is_array()) return fail("naming_presets 必须是数组");
  Json presets = Json::array();
  std::size_t count = std::min(value.size(), most(key));
  for (std::size_t i = 0; i < count; ++i) {
    const Json& item = value[i];
    if (!item.is_object()) continue;
    std::string rule = text::trim(member_text(item, "rule"));
    // A preset is useless without its rule, so an empty or overlong one drops the row; name and
    // note are only cut.
    if (rule.empty() || text::length(rule) > key.field_chars("rule")) continue;
    std::string name = text::trim(member_text(item, "name"));
    if (name.empty()) name = "未命名规则";
    std::string note = text::trim(member_text(item, "note"));
    presets.push_back(Json{{"name", text::cut(name, key.field_chars("name"))},
                           {"note", text::cut(note, key.field_chars("note"))},
                           {"rule", rule}});
  }
  return keep(std::move(presets));
}

RuleOutcome check_user_names(const SettingKey& key, const Json& value) {
  if (!value.is_object()) return fail("user_names 必须是对象");
  Json names = Json::object();
  // Here most() is the length allowed for each name, 100 characters, and not a number of rows.
  for (const auto& [user_id, name] : value.items()) names[user_id] = text::cut(as_text(name), most(key));
  return keep(std::move(names));
}

RuleOutcome check_tag_aliases(const SettingKey& key, const Json& value) {
  if (!value.is_array()) return fail("tag_aliases 必须是数组");
  Json rows = Json::array();
  std::size_t count = std::min(value.size(), most(key));
  for (std::size_t i = 0; i < count; ++i) {
    const Json& item = value[i];
    if (!item.is_object()) continue;
    std::string alias = text::trim(member_text(item, "alias"));
    auto tags_it = item.find("tags");
    // Missing or null tags count as an empty list and the row stays; another value that is not an
    // array drops the row.
    Json tags = (tags_it == item.end() || tags_it->is_null()) ? Json::array() : *tags_it;
    if (alias.empty() || !tags.is_array()) continue;
    Json kept = Json::array();
    for (const auto& tag : tags) {
      std::string tag_text = as_text(tag);
      // The trim only tests for blank tags; what is kept is the untrimmed text, up to the cap.
      if (!text::trim(tag_text).empty()) kept.push_back(text::cut(tag_text, key.field_chars("tags")));
    }
    rows.push_back(Json{{"alias", text::cut(alias, key.field_chars("alias"))}, {"tags", std::move(kept)}});
  }
  return keep(std::move(rows));
}

// Serves both match_tag_folders and match_bookmark_tag_folders, so the error names the key. A row
// needs both a tag and a folder.
RuleOutcome check_folder_rows(const SettingKey& key, const Json& value) {
  if (!value.is_array()) return fail(key_text(key) + " 必须是数组");
  Json rows = Json::array();
  std::size_t count = std::min(value.size(), most(key));
  for (std::size_t i = 0; i < count; ++i) {
    const Json& item = value[i];
    if (!item.is_object()) continue;
    std::string tag = text::trim(member_text(item, "tag"));
    std::string folder = text::trim(member_text(item, "folder"));
    if (tag.empty() || folder.empty()) continue;
    rows.push_back(Json{{"tag", text::cut(tag, key.field_chars("tag"))},
                        {"folder", text::cut(folder, key.field_chars("folder"))}});
  }
  return keep(std::move(rows));
}

RuleOutcome check_date_format(const SettingKey& key, const Json& value) {
  static constexpr std::array<std::string_view, 9> kTokens = {"YYYY", "YY", "MM", "M", "DD",
                                                              "D",    "HH", "mm", "ss"};
  // Cut before the token test, so a token past the 40th character does not count. The test is
  // case-sensitive: yyyy holds no token and is refused, while an empty format takes the default.
  std::string format = text::cut(text::trim(as_text(value)), most(key));
  if (format.empty()) return keep(key.fallback);
  bool has_token = std::any_of(kTokens.begin(), kTokens.end(), [&format](std::string_view token) {
    return format.find(token) != std::string::npos;
  });
  if (!has_token) return fail("日期格式至少包含 YYYY/MM/DD 之一");
  return keep(format);
}

// The options are not trimmed, because a space, or a comma with a space, is a separator in its own
// right. A value that is no array is left out with no error.
RuleOutcome check_separator_options(const Json& value) {
  if (!value.is_array()) return {};
  Json options = Json::array();
  for (const auto& option : value) options.push_back(as_text(option));
  return keep(std::move(options));
}

}  // namespace

RuleOutcome check_setting(const SettingKey& key, const Json& value) {
  static constexpr std::array<std::string_view, 7> kUgoiraFormats = {"webm", "mp4", "webp",  "gif",
                                                                     "apng", "zip", "ugoira"};
  static constexpr std::array<std::string_view, 3> kNovelFormats = {"txt", "epub", "both"};
  switch (key.rule) {
    case SettingRule::Boolean:
      return keep(parse_bool(value, key.fallback.get<bool>()));
    case SettingRule::Integer:
      return check_integer(key, value);
    case SettingRule::Number:
      return check_number(key, value);
    case SettingRule::Text:
      return keep(text::cut(as_text(value), most(key)));
    case SettingRule::Cookie:
      return check_cookie(key, value);
    case SettingRule::AccessPassword:
      return check_access_password(key, value);
    case SettingRule::ProxyUrl:
      return keep(text::cut(text::trim(as_text(value)), most(key)));
    case SettingRule::Timezone:
      return check_timezone(value);
    case SettingRule::AbsoluteFolder:
      return check_absolute_folder(key, value);
    case SettingRule::RelativeFolder:
      return check_relative_folder(value);
    case SettingRule::NameRule:
      return check_name_rule(key, value);
    case SettingRule::NamingPresets:
      return check_naming_presets(key, value);
    case SettingRule::UserNames:
      return check_user_names(key, value);
    case SettingRule::TagAliases:
      return check_tag_aliases(key, value);
    case SettingRule::FolderRows:
      return check_folder_rows(key, value);
    case SettingRule::UgoiraFormat: {
      // Lower-cased but deliberately not trimmed: " mp4" is refused rather than guessed at.
      std::string format = text::lower(as_text(value));
      if (!is_one_of(format, kUgoiraFormats)) return fail("动图格式不支持");
      return keep(format);
    }
    case SettingRule::NovelFormat: {
      std::string format = text::lower(as_text(value));
      if (!is_one_of(format, kNovelFormats)) return fail("小说格式不支持");
      return keep(format);
    }
    case SettingRule::DateFormat:
      return check_date_format(key, value);
    case SettingRule::TagsSeparator:
      // Not trimmed: the default, a comma and a space, ends in one.
      return keep(text::cut(as_text(value), most(key)));
    case SettingRule::SeparatorOptions:
      return check_separator_options(value);
    case SettingRule::Language:
      // A prefix test: en-US gives en, and whatever does not start with en gives zh.
      return keep(text::lower(as_text(value)).starts_with("en") ? "en" : "zh");
    case SettingRule::Theme:
      return keep(text::lower(as_text(value)) == "dark" ? "dark" : "light");
    case SettingRule::Filters:
      return keep(normalize_filters(value));
  }
  // Reached only by a rule without a case above; its values would be dropped with no error, so a
  // new rule needs a case.
  return {};
}

}  // namespace nimbrel
