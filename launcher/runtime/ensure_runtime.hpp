#pragma once
// The runtime directory (ensureRuntime): reused as it is when its marker holds this
// version and the server executable is there (only the application archive is laid out again);
// otherwise laid out in full from the embedded archives, the marker written last.
#include <filesystem>

#include "runtime/assets.hpp"

namespace nimbrel::launcher {

void ensureRuntime(const std::filesystem::path& dir, const AssetLookup& assets = embeddedAsset);

}  // namespace nimbrel::launcher
