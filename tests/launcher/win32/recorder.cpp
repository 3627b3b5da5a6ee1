// A Windows stand-in program (Edge, rundll32, FFmpeg in the test archives): records its arguments,
// UTF-8 and NUL-separated, to %NIMBREL_RECORD_DIR%\<program name>.<pid> and ends with 0.
// clang-format off
#include <windows.h>
#include <shellapi.h>
// clang-format on

#include <filesystem>
#include <fstream>
#include <string>

#include "platform/utf16_win32.hpp"

using nimbrel::launcher::platform::narrow;

int main() {
  wchar_t folder[32768];
  const DWORD n = GetEnvironmentVariableW(L"NIMBREL_RECORD_DIR", folder, 32768);
  if (n == 0) return 0;
  int count = 0;
  wchar_t** args = CommandLineToArgvW(GetCommandLineW(), &count);
  wchar_t self[MAX_PATH];
  std::wstring name(self, GetModuleFileNameW(nullptr, self, MAX_PATH));
  name = name.substr(name.find_last_of(L"\\/") + 1);
  std::string content;
  for (int i = 1; i < count; ++i) content += narrow(args[i]) + std::string(1, '\0');
  const std::wstring path =
      std::wstring(folder, n) + L"\\" + name + L"." + std::to_wstring(GetCurrentProcessId());
  std::ofstream(std::filesystem::path(path + L".tmp"), std::ios::binary) << content;
  MoveFileW((path + L".tmp").c_str(), path.c_str());
  return 0;
}
