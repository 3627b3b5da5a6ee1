#pragma once
// Naming rules: a short template such as "pixiv/{user}-{user_id}/{id}-{title}" turned into a
// relative path for one file of a work. Rendering runs once per file of every download, so the
// rule is scanned by hand (no regex) and the settings are read once per call.
//
// Thread safety: a Naming holds no state of its own; every call reads the settings anew through
// the Settings object, which hands out copies under its own lock.
#include <limits>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "core/json.hpp"

namespace nimbrel {

class Settings;

struct NamingVariable {
  std::string_view key;
  std::string_view label;
};

class Naming {
 public:
  explicit Naming(const Settings& settings) : settings_(settings) {}

  // The 50 variables in the order the rule editors list them.
  static const std::vector<NamingVariable>& variables();
  // The built-in illustration used by previews and rule validation.
  static const Json& sample_work();

  // The page index of a file that stands for the whole work (a comic archive of its pages): the
  // page number, and with it the "_p" part of {id}, is empty whatever the numbering settings say.
  static constexpr long long kWholeWork = std::numeric_limits<long long>::min();

  // Token text ("{title}") → value for one work, page index and task date.
  std::vector<std::pair<std::string, std::string>> context(const Json& work, long long index = 0,
                                                           const std::string& task_date = "") const;

  // The relative path ("/" separators), with `ext` (with or without its dot) appended unless the
  // path already ends with it. Throws ValueError "命名规则为空" / "命名规则渲染结果为空".
  std::string render(const std::string& rule, const Json& work, long long index = 0,
                     const std::string& ext = "", const std::string& task_date = "") const;

  // Never throws for a bad rule: {ok, path, dir, filename, warnings} or {ok: false, error, warnings}.
  Json preview(const std::string& rule, const Json& work, long long index = 0,
               const std::string& ext = "") const;

  // Renders `rule` against the sample work; throws ApiError 400 "命名规则不能为空" for an empty
  // rule and "命名规则无效：…" when the preview fails.
  void validate_rule(const std::string& rule) const;

 private:
  const Settings& settings_;
};

// Formats an ISO 8601 date or date-time with the tokens YYYY YY MM M DD D HH mm ss, in the
// value's own offset. Unreadable text gives its first ten characters.
std::string format_date(std::string_view value, std::string_view format);

// One path component made safe for Windows file systems (see naming.cpp for the rules).
std::string sanitize_component(std::string_view text, std::size_t max_len = 180);

std::string remove_emoji(std::string_view text);

}  // namespace nimbrel
