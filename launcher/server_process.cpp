/*
 * Launches the server from the runtime directory and hands back the process together with the log
 * that takes its output. The executable is checked before the log is opened, so a missing server
 * leaves no new log behind.
 */
#include "server_process.hpp"

#include "errors.hpp"
#include "runtime/runtime_layout.hpp"

namespace nimbrel::launcher {

std::filesystem::path serverOutputLog(const std::filesystem::path& dataDir) {
  return dataDir / "server.out.log";
}

RunningServer startServer(const ServerSettings& settings) {
  const std::filesystem::path executable = settings.runtimeDir / kServerExecutable;
  std::error_code error;
  // The error_code overload reports a failed stat as false too; an empty error means the file is
  // simply absent, hence the fallback text.
  if (!std::filesystem::exists(executable, error)) {
    throw LauncherError(std::string("找不到 ") + kServerExecutable + ": stat " +
                        platform::toUtf8(executable) + ": " +
                        (error ? error.message() : std::string("no such file or directory")));
  }
  RunningServer server;
  server.output = std::make_unique<platform::AppendFile>(serverOutputLog(settings.dataDir));
  platform::ServerCommand command;
  command.executable = executable;
  command.arguments = kServerArguments;
  command.workingFolder = settings.runtimeDir;
  command.environment =
      serverEnvironment(platform::environmentEntries(), settings, platform::environmentRules());
  // A failure here leaves through the exception; `server.output` closes the log on the way.
  server.process = platform::startServerProcess(command, *server.output);
  return server;
}

}  // namespace nimbrel::launcher
