#include <windows.h>
// After windows.h:
#include <shellapi.h>

#include <system_error>

#include "platform/desktop.hpp"

namespace nimbrel {

void open_folder(const std::filesystem::path& folder) {
  const auto result = reinterpret_cast<INT_PTR>(
      ShellExecuteW(nullptr, L"open", folder.c_str(), nullptr, nullptr, SW_SHOWNORMAL));
  // Values up to 32 are errors (the documented contract of ShellExecute).
  if (result <= 32)
    throw std::system_error(static_cast<int>(GetLastError()), std::system_category(), "open folder");
}

}  // namespace nimbrel
