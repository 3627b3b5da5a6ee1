#pragma once
// The pixiv client's per-call settings taken from the user's settings record. Kept beside the
// engines that build clients: the settings sit below the pixiv layer and may not name it.
#include <memory>

#include "pixiv/client_settings.hpp"

namespace nimbrel {

class Settings;

// Reads `settings` at every call, so a saved change reaches the next request. `settings` must
// outlive the source.
std::unique_ptr<const ClientSettingsSource> client_settings(const Settings& settings);

}  // namespace nimbrel
