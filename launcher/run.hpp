#pragma once
// The start-up sequence and supervision (run): folders, runtime, an existing instance or
// a new server on a free port, the health wait, the browser, and the wait for the server's end.
// Returns normally after a successful run; every failure is an exception (a LauncherError, or the
// platform layer's PlatformError, prefixed by the step where the step's name helps) whose text
// main logs ("FATAL: %v") and shows.
#include <chrono>

#include "options.hpp"

namespace nimbrel::launcher {

inline constexpr std::chrono::seconds kStartupWait{25};

void run(const Options& options);

// The text of main's failure message box.
std::string failureMessage(const std::string& error);

}  // namespace nimbrel::launcher
