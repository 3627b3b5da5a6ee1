// The launcher's entry point on Windows: a windowless program (GUI subsystem, no console) whose
// arguments come from the wide command line as UTF-8.
// clang-format off
#include <windows.h>
#include <shellapi.h>
// clang-format on

#include "launcher_main.hpp"
#include "platform/platform.hpp"

int main() {
  int count = 0;
  wchar_t** wide = CommandLineToArgvW(GetCommandLineW(), &count);
  std::vector<std::string> arguments;
  for (int i = 1; i < count; ++i) {
    arguments.push_back(nimbrel::launcher::platform::toUtf8(std::filesystem::path(wide[i])));
  }
  LocalFree(wide);
  return nimbrel::launcher::launcherMain(arguments);
}
