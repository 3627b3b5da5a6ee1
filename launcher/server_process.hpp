#pragma once
// Starting the server (startServer): runtime + the server executable, with the runtime
// directory as working folder, the server environment, and both outputs appended to data
// directory + "server.out.log"; no window, no console.
#include <filesystem>
#include <memory>

#include "environment.hpp"
#include "platform/platform.hpp"

namespace nimbrel::launcher {

struct RunningServer {
  std::unique_ptr<platform::AppendFile> output;  // closed when the run ends
  std::unique_ptr<platform::ChildProcess> process;
};

std::filesystem::path serverOutputLog(const std::filesystem::path& dataDir);

// Throws "找不到 nimbrel-server: …" (the executable's name on this platform) when the runtime lacks
// the server, else the platform's error when the log cannot be opened or the process not started.
RunningServer startServer(const ServerSettings& settings);

}  // namespace nimbrel::launcher
