/*
 * Looks up options in a task's stored record; option_bool and option_text fall back to the
 * settings, while task_switch and task_text never consult them.
 */
#include "download/task_options.hpp"

#include "core/values.hpp"
#include "settings/settings.hpp"

namespace nimbrel {

bool read_bool(const Json& value) { return parse_bool(value, false); }

bool option_bool(const Json& options, std::string_view key, const Settings& settings) {
  if (options.is_object()) {
    auto it = options.find(key);
    // A stored false is a present value and wins over a setting that is true.
    if (it != options.end() && !it->is_null()) return read_bool(*it);
  }
  return settings.bool_setting(key);
}

bool task_switch(const Json& options, std::string_view key) {
  if (!options.is_object()) return false;
  auto it = options.find(key);
  return it != options.end() && read_bool(*it);
}

std::string task_text(const Json& options, std::string_view key) {
  if (!options.is_object()) return "";
  auto it = options.find(key);
  // Other JSON types are not converted: a number 5 reads as "", which makes option_text use the
  // setting.
  return it != options.end() && it->is_string() ? it->get<std::string>() : "";
}

std::string option_text(const Json& options, std::string_view key, const Settings& settings) {
  std::string given = task_text(options, key);
  return given.empty() ? settings.text_setting(key) : given;
}

}  // namespace nimbrel
