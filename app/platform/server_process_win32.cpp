#include <windows.h>

#include <condition_variable>
#include <mutex>

#include "platform/server_process.hpp"

namespace nimbrel {
namespace {

std::mutex g_stop_mutex;  // guards g_stop_requested
std::condition_variable g_stop;
bool g_stop_requested = false;

// Called on a thread of the system's own for Ctrl+C, Ctrl+Break, a closed console window, a
// log-off or a shut-down. The server stops in main; returning TRUE keeps the system from ending
// the process meanwhile (for a closed window it does so after a few seconds anyway).
BOOL WINAPI on_console_event(DWORD) {
  {
    std::lock_guard lock(g_stop_mutex);
    g_stop_requested = true;
  }
  g_stop.notify_all();
  return TRUE;
}

}  // namespace

void prepare_server_process() {
  // No error dialogs: a failure must reach the caller (and the log), never wait for a click on a
  // window that nobody sees in the launcher's hidden process.
  SetErrorMode(SEM_FAILCRITICALERRORS | SEM_NOGPFAULTERRORBOX | SEM_NOOPENFILEERRORBOX);
  SetConsoleCtrlHandler(on_console_event, TRUE);
}

void wait_for_stop_request() {
  std::unique_lock lock(g_stop_mutex);
  g_stop.wait(lock, [] { return g_stop_requested; });
}

}  // namespace nimbrel
