// What a SOCKS5 proxy answers during the handshake: method choice, credential check and the
// CONNECT reply with its bound address. Any answer ends in a tunnel or a Socks5Error.
//
// Input: the proxy URL and the target host on the first two lines (both parsed as the transport
// parses them), then the proxy's bytes. The proxy is the far end of a socket pair that has
// already sent them all and closed.
#include <sys/socket.h>
#include <unistd.h>

#include "fuzz_support.hpp"
#include "pixiv/errors.hpp"
#include "pixiv/socks5.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace nimbrel;
  std::string_view rest = fuzz::text_of(data, size);
  const std::string proxy_url(fuzz::take_line(rest));
  const std::string host(fuzz::take_line(rest));
  ProxyAddress proxy;
  try {
    proxy = parse_proxy_url(proxy_url);
  } catch (const MalformedRequest&) {
    return 0;
  }
  // A proxy's whole answer is a few hundred bytes; the pair's buffer holds far more than this.
  rest = rest.substr(0, 64 * 1024);
  int pair[2];
  if (::socketpair(AF_UNIX, SOCK_STREAM, 0, pair) != 0) std::abort();
  // What the handshake sends (a few hundred bytes) waits unread in the other direction.
  fuzz::check(::write(pair[1], rest.data(), rest.size()) == static_cast<ssize_t>(rest.size()));
  ::shutdown(pair[1], SHUT_WR);
  try {
    socks5_handshake(pair[0], proxy, host, 443);
  } catch (const Socks5Error&) {
  }
  ::close(pair[0]);
  ::close(pair[1]);
  return 0;
}
