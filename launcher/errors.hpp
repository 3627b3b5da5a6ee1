#pragma once
// The launcher's one error type. A run's failures travel up to main as LauncherError, whose text is
// what the log line "FATAL: %v" and the message box show. wrap() puts a prefix in front of an
// error's text, the way Go's "%w" wraps one error in another.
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
