#pragma once
// The environment handed to the server: the launcher's own, with its configuration set
// by the replace-or-append rule of setEnv.
#include <filesystem>
#include <string>
#include <vector>

#include "platform/platform.hpp"

namespace nimbrel::launcher {

// Replaces the first entry "name=…" with "name=value", keeping its place, or appends it when none
// matches. With `ignoreCase` (the Windows rule) names compare upper-cased, so an entry "Path=…"
// becomes "PATH=…"; without it (POSIX) they compare exactly.
void setEnv(std::vector<std::string>& entries, const std::string& name, const std::string& value,
            bool ignoreCase);

struct ServerSettings {
  std::filesystem::path runtimeDir;
  std::filesystem::path dataDir;
  std::filesystem::path downloadDir;
  std::string host;
  int port = 0;
};

// `base` is the launcher's environment; `rules` the platform's (tests pass either platform's).
std::vector<std::string> serverEnvironment(std::vector<std::string> base, const ServerSettings& settings,
                                           const platform::EnvironmentRules& rules);

}  // namespace nimbrel::launcher
