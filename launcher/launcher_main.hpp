#pragma once
// The launcher's main: parse the command line, run, and on a failure log
// "FATAL: %v" and show the failure message box. Returns the exit status (0, 1, or 2 for a bad
// command line). The platform's entry point (platform/entry_*.cpp) calls it with UTF-8 arguments.
#include <string>
#include <vector>

namespace nimbrel::launcher {

int launcherMain(const std::vector<std::string>& arguments);

}  // namespace nimbrel::launcher
