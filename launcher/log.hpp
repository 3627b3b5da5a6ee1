#pragma once
// The launcher log (logf): each line is the local time and the message, appended to
// install directory + "launcher.log" (the folder created first, the file opened and closed per
// line, a line that cannot be written there skipped) and written to standard error.
#include <filesystem>
#include <string>

namespace nimbrel::launcher {

std::filesystem::path launcherLogPath();
void logf(const std::string& message);

}  // namespace nimbrel::launcher
