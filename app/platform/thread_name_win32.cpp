#include <windows.h>

#include "platform/thread_name.hpp"
#include "platform/utf8_paths.hpp"

namespace nimbrel {

// SetThreadDescription exists from Windows 10 1607 on; looked up so older systems still start.
void set_thread_name(const std::string& name) {
  using Describe = HRESULT(WINAPI*)(HANDLE, PCWSTR);
  static const auto describe = reinterpret_cast<Describe>(
      reinterpret_cast<void*>(GetProcAddress(GetModuleHandleW(L"kernel32.dll"), "SetThreadDescription")));
  if (describe != nullptr) describe(GetCurrentThread(), utf8_path(name).c_str());
}

}  // namespace nimbrel
