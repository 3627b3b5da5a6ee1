/*
 * Tries ports one by one, counting up from the requested one, and joins host and port into one
 * address.
 */
#include "port.hpp"

#include "errors.hpp"
#include "platform/platform.hpp"

namespace nimbrel::launcher {

std::string hostPort(const std::string& host, int port) {
  // Only an IPv6 host contains a colon: "::1" with 8000 becomes "[::1]:8000".
  if (host.find(':') != std::string::npos) return "[" + host + "]:" + std::to_string(port);
  return host + ":" + std::to_string(port);
}

int pickPort(const std::string& host, int start) {
  for (int port = start; port < start + kPortsTried; ++port) {
    if (!platform::tryListen(host, port)) return port;
  }
  throw LauncherError("找不到可用端口（" + std::to_string(start) + "-" +
                      std::to_string(start + kPortsTried - 1) + "）");
}

}  // namespace nimbrel::launcher
