// Test seam, linked only into nimbrel-headless.exe (the Win32 test build run under wine, where a
// modal box would wait for a click that never comes): each message box text is appended, followed
// by a NUL, to the file named by NIMBREL_MESSAGE_BOX_RECORD. The shipped nimbrel.exe links
// message_box_win32.cpp instead.
#include <windows.h>

#include "platform/platform.hpp"

namespace nimbrel::launcher::platform {

void showMessageBox(const std::string& text) {
  const auto record = getEnv("NIMBREL_MESSAGE_BOX_RECORD");
  if (!record || record->empty()) return;
  AppendFile file(fromUtf8(*record));
  file.write(text + std::string(1, '\0'));
}

}  // namespace nimbrel::launcher::platform
