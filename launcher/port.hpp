#pragma once
// Port choice (pickPort): the first of the 50 ports from `start` on which `host` can be
// listened on. Throws LauncherError "找不到可用端口（start-start+49）" when none can.
#include <string>

namespace nimbrel::launcher {

inline constexpr int kPortsTried = 50;

// "host:port", or "[host]:port" for an IPv6 host.
std::string hostPort(const std::string& host, int port);

int pickPort(const std::string& host, int start);

}  // namespace nimbrel::launcher
