// The launcher's message box on Windows: MessageBoxW of user32.dll, bound at its first use (the
// launcher needs no window otherwise), no owner, the caption "Nimbrel", MB_ICONERROR | MB_OK.
#include <windows.h>

#include "platform/platform.hpp"

namespace nimbrel::launcher::platform {

void showMessageBox(const std::string& text) {
  using MessageBoxFn = int(WINAPI*)(HWND, LPCWSTR, LPCWSTR, UINT);
  static const MessageBoxFn messageBox = [] {
    HMODULE user32 = LoadLibraryW(L"user32.dll");
    return user32 ? reinterpret_cast<MessageBoxFn>(
                        reinterpret_cast<void*>(GetProcAddress(user32, "MessageBoxW")))
                  : nullptr;
  }();
  const std::wstring body = fromUtf8(text).wstring();
  if (messageBox == nullptr) {
    writeStderr(text + "\n");
    return;
  }
  messageBox(nullptr, body.c_str(), L"Nimbrel", 0x10);
}

}  // namespace nimbrel::launcher::platform
