/*
 * Decides whether a runtime folder can be reused, and fills it when it cannot. The marker works as
 * a completion flag: if filling a new folder stops halfway, no marker is there, and the next start
 * does the whole extraction again.
 */
#include "runtime/ensure_runtime.hpp"

#include <fstream>
#include <sstream>

#include "log.hpp"
#include "platform/platform.hpp"
#include "runtime/extract.hpp"
#include "runtime/runtime_layout.hpp"
#include "version.hpp"

namespace fs = std::filesystem;

namespace nimbrel::launcher {
namespace {

std::string trimmed(const std::string& text) {
  const char* blanks = " \t\r\n\v\f";
  const auto first = text.find_first_not_of(blanks);
  if (first == std::string::npos) return {};
  // For " 1.2\n" the first kept index is 1 and the last is 3, so the length is 3 - 1 + 1 = 3.
  return text.substr(first, text.find_last_not_of(blanks) - first + 1);
}

bool markerValid(const fs::path& dir) {
  std::ifstream in(dir / kMarker, std::ios::binary);
  if (!in) return false;
  std::ostringstream content;
  content << in.rdbuf();
  std::error_code error;
  return trimmed(content.str()) == kVersion && fs::exists(dir / kServerExecutable, error);
}

void writeWhole(const fs::path& target, const char* data, std::size_t size) {
  platform::ReplacementFile file(target, false);
  file.write(data, size);
  file.commit();
}

}  // namespace

void ensureRuntime(const fs::path& dir, const AssetLookup& assets) {
  if (markerValid(dir)) {
    // Files that already match are skipped by extractZipBytes, so this restores only changed or
    // deleted ones.
    extractZipAsset(assets, kAppArchive, dir);
    return;
  }
  platform::makeFolders(dir);
  logf("解压运行环境到 " + platform::toUtf8(dir) + "（首次启动会慢一些）");
  for (const auto& step : fullExtractionSteps()) extractZipAsset(assets, step.asset, dir, step.filter);
  // The bundle is optional here, whereas a missing archive throws in extractZipAsset.
  if (auto bundle = assets(kCaBundle)) {
    writeWhole(dir / "cacert.pem", reinterpret_cast<const char*>(bundle->data()), bundle->size());
  }
  const std::string version = kVersion;
  writeWhole(dir / kMarker, version.data(), version.size());  // last: the runtime is complete
}

}  // namespace nimbrel::launcher
