/*
 * Builds the line once and sends it to the file and then to standard error; exceptions from the
 * file steps are swallowed, so the second copy is still written.
 */
#include "log.hpp"

#include "platform/platform.hpp"

namespace nimbrel::launcher {

std::filesystem::path launcherLogPath() { return platform::installDir() / "launcher.log"; }

void logf(const std::string& message) {
  const std::string line = platform::localTimestamp() + " " + message + "\n";
  try {
    platform::makeFolders(platform::installDir());
  } catch (const std::exception&) {
  }
  // Tried even when creating the folder failed, hence the separate try block.
  try {
    platform::AppendFile file(launcherLogPath());
    file.write(line);
  } catch (const std::exception&) {
  }
  platform::writeStderr(line);
}

}  // namespace nimbrel::launcher
