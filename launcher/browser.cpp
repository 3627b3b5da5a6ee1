/*
 * Checks for a display before starting anything; an exception from one candidate only moves on to
 * the next, while one from the desktop's opener reaches the caller.
 */
#include "browser.hpp"

#include "platform/platform.hpp"

namespace nimbrel::launcher {

void openBrowser(const std::string& address) {
  platform::requireDisplay();
  for (const auto& candidate : platform::browserCandidates()) {
    try {
      platform::startDetached(candidate, {"--app=" + address, "--window-size=1440,900"});
      return;
    } catch (const std::exception&) {
      // the next candidate
    }
  }
  platform::openWithDesktop(address);
}

}  // namespace nimbrel::launcher
