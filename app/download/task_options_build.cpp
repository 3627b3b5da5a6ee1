// Building a task's options record from a create request and the settings. The record is frozen
// with the task, so later settings changes do not alter a task that is already queued.
#include <algorithm>
#include <array>
#include <optional>

#include "core/errors.hpp"
#include "core/paths.hpp"
#include "core/text.hpp"
#include "core/values.hpp"
#include "download/task_options.hpp"
#include "filters/filters.hpp"
#include "naming/naming.hpp"
#include "settings/settings.hpp"

namespace nimbrel {
namespace {

constexpr std::array<std::string_view, 7> kUgoiraFormats = {"webm", "mp4", "webp",  "gif",
                                                            "apng", "zip", "ugoira"};
constexpr std::array<std::string_view, 3> kNovelFormats = {"txt", "epub", "both"};
constexpr std::array<std::string_view, 5> kBooleanOptions = {"skip_downloaded", "overwrite", "save_metadata",
                                                             "save_description", "save_cover"};

const Json* member(const Json& object, std::string_view key) {
  if (!object.is_object()) return nullptr;
  auto it = object.find(key);
  return it == object.end() ? nullptr : &*it;
}

// A text option counts as given unless it is absent, null, empty, 0 or false: the download dialog
// sends blanks and zeros for fields the user left alone.
std::optional<std::string> given_text(const Json& object, std::string_view key) {
  const Json* value = member(object, key);
  if (value == nullptr || !truthy(*value)) return std::nullopt;
  return as_text(*value);
}

// The request's text, else the setting `key` (named like the option unless given).
std::string request_or_setting(const Json& request, std::string_view option, const Settings& settings,
                               std::string_view key = {}) {
  if (auto text = given_text(request, option)) return *text;
  return settings.text_setting(key.empty() ? option : key);
}

// `value` when it is one of `allowed`, else the default of the setting `key`.
template <std::size_t N>
std::string one_of(std::string value, const std::array<std::string_view, N>& allowed, std::string_view key) {
  bool known = std::find(allowed.begin(), allowed.end(), value) != allowed.end();
  return known ? value : setting_key(key).fallback.get<std::string>();
}

std::string subdir_option(const Json& request) {
  auto given = given_text(request, "subdir");
  if (!given) return "";
  try {
    return safe_relpath(*given);
  } catch (const ValueError& e) {
    throw ApiError(e.what(), 400);
  }
}

Json filters_option(const Json& request, const Settings& settings) {
  const Json* requested = member(request, "filters");
  // normalize_filters starts from the built-in defaults, so a partial record is completed by them
  // rather than by the user's default filters.
  if (requested != nullptr && requested->is_object() && !requested->empty())
    return normalize_filters(*requested);
  return normalize_filters(settings.get("default_filters"));
}

long long threads_option(const Json& request, const Settings& settings) {
  std::optional<long long> threads;
  if (const Json* value = member(request, "threads")) threads = parse_int(*value);
  if (!threads) return settings.int_setting("threads");
  // The dialog sends 0 for a field left alone: that means the default, as for a fresh record.
  const SettingKey& key = setting_key("threads");
  if (*threads == 0) return key.fallback.get<long long>();
  return clamp(*threads, key.low, key.high);
}

bool bool_option(const Json& request, std::string_view key, bool setting) {
  const Json* value = member(request, key);
  if (value != nullptr && !value->is_null()) return read_bool(*value);
  return setting;
}

}  // namespace

Json build_task_options(const Json& request_options, const Settings& settings, const Naming& naming) {
  const Json& request = request_options;
  Json options = Json::object();
  options["subdir"] = subdir_option(request);
  options["naming_rule"] = text::trim(request_or_setting(request, "naming_rule", settings, "name_rule"));
  options["filters"] = filters_option(request, settings);
  options["ugoira_format"] =
      one_of(request_or_setting(request, "ugoira_format", settings), kUgoiraFormats, "ugoira_format");
  options["novel_format"] =
      one_of(request_or_setting(request, "novel_format", settings), kNovelFormats, "novel_format");
  options["make_zip"] = bool_option(request, "make_zip", false);
  options["threads"] = threads_option(request, settings);
  for (auto key : kBooleanOptions) options[key] = bool_option(request, key, settings.bool_setting(key));
  options["write_xmp"] = bool_option(request, "write_xmp", settings.bool_setting("write_xmp"));
  // Only author tasks keep it: the caller turns it off for works sent as a list (see task_create).
  options["redownload_updated"] =
      bool_option(request, "redownload_updated", settings.bool_setting("redownload_updated"));
  for (auto key : {"make_cbz", "cbz_only"})
    options[key] = bool_option(request, key, settings.bool_setting(key));
  naming.validate_rule(options["naming_rule"].get<std::string>());
  return options;
}

}  // namespace nimbrel
