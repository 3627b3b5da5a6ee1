// The parts of the platform layer that std::filesystem already makes the same on every platform.
#include "platform/platform.hpp"

namespace fs = std::filesystem;

namespace nimbrel::launcher::platform {

fs::path absolute(const fs::path& path) {
  std::error_code error;
  fs::path result = fs::absolute(path, error);
  if (error) throw PlatformError("abs " + toUtf8(path) + ": " + error.message());
  result = result.lexically_normal();
  // "/data/" and "/data" name one folder; the marker and log paths are built from it.
  if (!result.has_filename() && result != result.root_path()) result = result.parent_path();
  return result;
}

}  // namespace nimbrel::launcher::platform
