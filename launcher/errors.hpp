#pragma once
// The launcher's error type for failures of its own logic (no free port, a damaged archive). What
// the operating system refuses comes from the platform layer as platform::PlatformError instead;
// wrap() puts a step's prefix in front of either error's text. The text is what the log line
// "FATAL: %v" and the message box show.
#include <stdexcept>
#include <string>

namespace nimbrel::launcher {

class LauncherError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

inline LauncherError wrap(const std::string& prefix, const std::exception& error) {
  return LauncherError(prefix + error.what());
}

}  // namespace nimbrel::launcher
