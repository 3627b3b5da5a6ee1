#pragma once
// The per-key rules behind validate_patch. Internal to the settings module.
#include <optional>
#include <string>

#include "core/json.hpp"
#include "settings/settings_schema.hpp"

namespace nimbrel {

// What a rule made of one value: a clean value, an error text, or neither (the value is left out
// silently, as the masked cookie is).
struct RuleOutcome {
  std::optional<Json> value;
  std::optional<std::string> error;
};

RuleOutcome check_setting(const SettingKey& key, const Json& value);

}  // namespace nimbrel
