// The unit tests' executable embeds no assets: tests hand ensureRuntime their own.
#include "runtime/assets.hpp"

namespace nimbrel::launcher {

std::optional<Bytes> embeddedAsset(const std::string&) { return std::nullopt; }

}  // namespace nimbrel::launcher
