#pragma once
// The pixiv client's per-call settings taken from the user's settings record: the pixiv layer
// defines what it needs and knows nothing of the settings; the settings supply it.
#include <memory>

#include "pixiv/client_settings.hpp"

namespace nimbrel {

class Settings;

// Reads `settings` at every call, so a saved change reaches the next request. `settings` must
// outlive the source.
std::unique_ptr<const ClientSettingsSource> client_settings(const Settings& settings);

}  // namespace nimbrel
