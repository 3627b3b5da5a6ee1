#include "download/task_options.hpp"

#include "core/values.hpp"
#include "settings/settings.hpp"

namespace nimbrel {

bool read_bool(const Json& value) { return parse_bool(value, false); }

bool option_bool(const Json& options, std::string_view key, const Settings& settings) {
  if (options.is_object()) {
    auto it = options.find(key);
    if (it != options.end() && !it->is_null()) return read_bool(*it);
  }
  return read_bool(settings.get(key));
}

bool task_switch(const Json& options, std::string_view key) {
  if (!options.is_object()) return false;
  auto it = options.find(key);
  return it != options.end() && read_bool(*it);
}

std::string option_text(const Json& options, std::string_view key, const Settings& settings,
                        std::string_view fallback) {
  if (options.is_object()) {
    auto it = options.find(key);
    if (it != options.end() && it->is_string() && !it->get_ref<const std::string&>().empty()) {
      return it->get<std::string>();
    }
  }
  const Json setting = settings.get(key);
  if (setting.is_string() && !setting.get_ref<const std::string&>().empty())
    return setting.get<std::string>();
  return std::string(fallback);
}

}  // namespace nimbrel
