#pragma once
// The files embedded in the launcher at build time: a read-only table of names under
// "assets/" and their bytes in the executable's image. The build generates the table
// (cmake/EmbedAssets.cmake); nothing is copied out at run time.
#include <functional>
#include <optional>
#include <string>

#include "runtime/zip_reader.hpp"

namespace nimbrel::launcher {

// The bytes of an asset by name, or nothing when there is no such asset.
using AssetLookup = std::function<std::optional<Bytes>(const std::string& name)>;

// The assets of this executable.
std::optional<Bytes> embeddedAsset(const std::string& name);

}  // namespace nimbrel::launcher
