#pragma once
// Recognising the system's own server (health and waitHealth): GET /api/health with no
// proxy and 1.2 s for the whole exchange; a yes only for status 200 and a JSON object, within the
// first 4096 bytes of the body, whose text field "service" is exactly "nimbrel".
#include <chrono>
#include <optional>
#include <string>

namespace nimbrel::launcher {

inline constexpr std::chrono::milliseconds kHealthLimit{1200};
inline constexpr std::size_t kHealthBodyLimit = 4096;
inline constexpr std::chrono::milliseconds kHealthInterval{250};

// One probe of http://<host>:<port>/api/health; `host` is a numeric address ("127.0.0.1", "::1").
bool health(const std::string& host, int port, std::chrono::milliseconds limit = kHealthLimit);

// The probe of the launcher: 127.0.0.1 first, then, for an IPv6 `-host`, [::1] (a server told to
// listen on ::1 does not answer on 127.0.0.1). Returns the address that answered, as
// "http://127.0.0.1:4215/" or "http://[::1]:4215/", or nothing.
std::optional<std::string> probeServer(const std::string& listenHost, int port);

// Probes every 250 ms until one succeeds (its address is returned) or `wait` has passed (nothing).
// A probe that begins before the deadline and succeeds after it still counts.
std::optional<std::string> waitHealth(const std::string& listenHost, int port,
                                      std::chrono::milliseconds wait);

// Exposed for tests: does this reply (status line, headers and body as received) say "nimbrel"?
bool isNimbrelReply(const std::string& reply);

}  // namespace nimbrel::launcher
