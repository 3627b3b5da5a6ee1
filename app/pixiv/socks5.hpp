#pragma once
// A SOCKS5 tunnel of our own (RFC 1928 CONNECT with RFC 1929 user/password): the proxy resolves the
// target's name, so the target is never looked up locally, and the connected socket is handed to
// the HTTP transport, which then speaks TLS through it with the real host name.
#include <cstddef>
#include <string>

#include "pixiv/proxy_url.hpp"
#include "pixiv/transport_errors.hpp"
#include "platform/sockets.hpp"

namespace nimbrel {

// A failed handshake; the message is what the user reads after "网络请求失败：". Unless the proxy
// could not be reached at all, the proxy is there and failed the tunnel.
class Socks5Error : public TransportFailure {
 public:
  explicit Socks5Error(const std::string& message, FailureReason reason = FailureReason::proxy_failed)
      : TransportFailure(message, reason) {}
};

// Connects through the proxy of `proxy_url` ("socks5://[user[:pass]@]host[:port]", port 1080 when
// none) to host:port and returns the connected socket, owned by the caller. Every step waits at
// most `timeout` seconds. Throws Socks5Error; the socket is closed first.
native_socket socks5_connect(const std::string& proxy_url, const std::string& host, int port,
                             double timeout = 30);

// The handshake on a socket connected to the proxy: method choice, credentials when the proxy
// asks for them, CONNECT to host:port and the proxy's reply, read to its end so the next byte is
// the target's. Throws Socks5Error.
void socks5_handshake(native_socket sock, const ProxyAddress& proxy, const std::string& host, int port);

// Reads exactly `count` bytes from `fd`. Throws Socks5Error "SOCKS5 连接被关闭" when the peer
// closes first.
std::string recv_exact(native_socket sock, std::size_t count);

// How the target travels in the CONNECT request: the address type byte followed by the address
// (4 or 16 bytes, or a length byte and the name in IDNA ASCII form).
std::string socks5_target_address(const std::string& host);

}  // namespace nimbrel
