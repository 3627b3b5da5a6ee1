// A small Windows stand-in for nimbrel-server.exe, packed into the Win32 test launcher's
// application archive. It records how it was started (command line, working folder, environment
// block, start-up window flags, console) to DATA_DIR\fake-server-<pid>.json, prints a line on
// each output, and serves on HOST:PORT: GET /api/health (the system's reply), POST
// /api/desktop/shutdown (ends with 0 after the reply), GET /exit/<n> (ends with n).
// winsock2.h before windows.h, which would otherwise bring the old winsock.h.
// clang-format off
#include <winsock2.h>
#include <windows.h>
#include <ws2tcpip.h>
// clang-format on

#include <cstdio>
#include <cwchar>
#include <filesystem>
#include <fstream>
#include <nlohmann/json.hpp>
#include <string>

#include "platform/utf16_win32.hpp"

using nimbrel::launcher::platform::narrow;

namespace {

std::string env(const wchar_t* name) {
  wchar_t buffer[32768];
  const DWORD n = GetEnvironmentVariableW(name, buffer, 32768);
  return narrow(std::wstring(buffer, n));
}

void record() {
  nlohmann::json info;
  info["command_line"] = narrow(GetCommandLineW());
  wchar_t folder[MAX_PATH];
  info["cwd"] = narrow(std::wstring(folder, GetCurrentDirectoryW(MAX_PATH, folder)));
  nlohmann::json entries = nlohmann::json::array();
  wchar_t* block = GetEnvironmentStringsW();
  for (const wchar_t* p = block; *p; p += std::wcslen(p) + 1) entries.push_back(narrow(p));
  FreeEnvironmentStringsW(block);
  info["environment"] = entries;
  STARTUPINFOW startup{};
  startup.cb = sizeof startup;
  GetStartupInfoW(&startup);
  info["startup_flags"] = startup.dwFlags;
  info["show_window"] = startup.wShowWindow;
  info["has_console"] = GetConsoleWindow() != nullptr;
  info["pid"] = GetCurrentProcessId();
  wchar_t dataDir[32768];
  const DWORD length = GetEnvironmentVariableW(L"DATA_DIR", dataDir, 32768);
  std::ofstream(std::filesystem::path(std::wstring(dataDir, length)) /
                ("fake-server-" + std::to_string(GetCurrentProcessId()) + ".json"))
      << info.dump(1);
}

void reply(SOCKET client, const std::string& status, const std::string& body) {
  const std::string text = "HTTP/1.1 " + status + "\r\nContent-Type: application/json\r\nContent-Length: " +
                           std::to_string(body.size()) + "\r\nConnection: close\r\n\r\n" + body;
  send(client, text.data(), static_cast<int>(text.size()), 0);
  shutdown(client, SD_SEND);
}

}  // namespace

int main() {
  record();
  std::printf("fake server on standard output\n");
  std::fprintf(stderr, "fake server on standard error\n");
  std::fflush(stdout);
  WSADATA data;
  WSAStartup(MAKEWORD(2, 2), &data);
  addrinfo hints{};
  hints.ai_family = AF_UNSPEC;
  hints.ai_socktype = SOCK_STREAM;
  hints.ai_flags = AI_PASSIVE;
  addrinfo* found = nullptr;
  if (getaddrinfo(env(L"HOST").c_str(), env(L"PORT").c_str(), &hints, &found) != 0) return 3;
  SOCKET listener = socket(found->ai_family, found->ai_socktype, found->ai_protocol);
  if (bind(listener, found->ai_addr, static_cast<int>(found->ai_addrlen)) != 0 || listen(listener, 16) != 0) {
    std::fprintf(stderr, "cannot listen\n");
    return 4;
  }
  for (;;) {
    SOCKET client = accept(listener, nullptr, nullptr);
    if (client == INVALID_SOCKET) continue;
    std::string request;
    char buffer[4096];
    while (request.find("\r\n\r\n") == std::string::npos) {
      const int n = recv(client, buffer, sizeof buffer, 0);
      if (n <= 0) break;
      request.append(buffer, static_cast<std::size_t>(n));
    }
    const std::string line = request.substr(0, request.find("\r\n"));
    if (line.rfind("GET /api/health ", 0) == 0) {
      reply(client, "200 OK", R"({"ok": true, "service": "nimbrel", "version": "1.1.0"})");
    } else if (line.rfind("POST /api/desktop/shutdown ", 0) == 0) {
      reply(client, "200 OK", R"({"ok": true})");
      closesocket(client);
      Sleep(100);
      return 0;
    } else if (line.rfind("GET /exit/", 0) == 0) {
      reply(client, "200 OK", "{}");
      closesocket(client);
      Sleep(100);
      return std::atoi(line.c_str() + 10);
    } else {
      reply(client, "404 Not Found", R"({"ok": false})");
    }
    closesocket(client);
  }
}
