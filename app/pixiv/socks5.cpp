/*
 * Opens a TCP connection to a SOCKS5 proxy and negotiates a tunnel through it to a target host and
 * port. socks5_connect parses the proxy URL, dials, and runs socks5_handshake while a guard owns
 * the socket, so an exception on the way closes it. The handshake is strictly sequential: a
 * message is written whole and its answer read to the exact byte before the next one goes out.
 * Failed dialing is reported as proxy_unreachable, a failed handshake with the default reason of
 * Socks5Error.
 */
#include "pixiv/socks5.hpp"

#include <algorithm>
#include <cstring>
#include <optional>
#include <utility>

#include "pixiv/proxy_url.hpp"
#include "platform/host_names.hpp"

namespace nimbrel {
namespace {

constexpr unsigned char kVersion = 0x05;
constexpr unsigned char kNoAuth = 0x00;
constexpr unsigned char kUserPass = 0x02;

// Owns the socket until release() is called. Copying is deleted because two guards would close the
// same socket twice.
class SocketGuard {
 public:
  explicit SocketGuard(native_socket sock) : sock_(sock) {}
  ~SocketGuard() { net::close_socket(sock_); }
  SocketGuard(const SocketGuard&) = delete;
  SocketGuard& operator=(const SocketGuard&) = delete;
  native_socket get() const { return sock_; }
  // Leaves kNoSocket behind, so the destructor no longer holds the socket the caller has taken
  // over.
  native_socket release() { return std::exchange(sock_, kNoSocket); }

 private:
  native_socket sock_;
};

void send_all(native_socket sock, const std::string& data) {
  std::size_t sent = 0;
  // One send may take only part of the data, so the loop resumes at the first unsent byte: if 3 of
  // 10 bytes went out, the next call gets offset 3 and length 7.
  while (sent < data.size()) {
    const long long n = net::send(sock, data.data() + sent, data.size() - sent);
    if (n < 0) throw Socks5Error("SOCKS5 发送失败：" + net::last_error_text());
    sent += static_cast<std::size_t>(n);
  }
}

std::string idna_ascii(const std::string& host) {
  // An ASCII name goes out unchanged; a single byte of 0x80 or above sends the whole name through
  // the conversion. The cast matters where char is signed: such a byte would be negative there and
  // pass as ASCII.
  bool ascii =
      std::all_of(host.begin(), host.end(), [](char c) { return static_cast<unsigned char>(c) < 0x80; });
  if (ascii) return host;
  std::string error;
  std::optional<std::string> name = host_name_to_ascii(host, error);
  if (!name) throw Socks5Error("SOCKS5 目标主机名无效：" + error);
  return *name;
}

// Only a cheap filter for IPv4 candidates: "1.2.3" passes as well, and ipv4_address_bytes has the
// last word.
bool digits_and_dots(const std::string& host) {
  return !host.empty() &&
         std::all_of(host.begin(), host.end(), [](char c) { return c == '.' || (c >= '0' && c <= '9'); });
}

}  // namespace

std::string recv_exact(native_socket sock, std::size_t count) {
  std::string out(count, '\0');
  std::size_t got = 0;
  while (got < count) {
    const long long n = net::receive(sock, out.data() + got, count - got);
    // Zero means an orderly close by the peer, not a socket error, so last_error_text() would have
    // nothing to say about it.
    if (n == 0) throw Socks5Error("SOCKS5 连接被关闭");
    if (n < 0) throw Socks5Error("SOCKS5 接收失败：" + net::last_error_text());
    got += static_cast<std::size_t>(n);
  }
  return out;
}

std::string socks5_target_address(const std::string& host) {
  // A candidate that neither parser accepts is not an error here; it falls through and is sent as
  // a name.
  if (digits_and_dots(host) || host.find(':') != std::string::npos) {
    if (auto v4 = ipv4_address_bytes(host)) return std::string("\x01", 1) + *v4;
    if (auto v6 = ipv6_address_bytes(host)) return std::string("\x04", 1) + *v6;
  }
  std::string name = idna_ascii(host);
  // The length travels in one byte, so a name of 256 bytes would announce itself as 0 and the
  // proxy would misread the rest. "example.com" becomes 0x03, 0x0B and its 11 bytes.
  if (name.size() > 255) throw Socks5Error("SOCKS5 目标主机名过长");
  return std::string("\x03", 1) + static_cast<char>(name.size()) + name;
}

void socks5_handshake(native_socket fd, const ProxyAddress& proxy, const std::string& host, int port) {
  const bool with_credentials = proxy.username && !proxy.username->empty();

  std::string greeting{static_cast<char>(kVersion)};
  // The byte after the version counts the methods offered: 05 02 00 02 with a user name, 05 01 00
  // without.
  if (with_credentials) {
    greeting += {2, static_cast<char>(kNoAuth), static_cast<char>(kUserPass)};
  } else {
    greeting += {1, static_cast<char>(kNoAuth)};
  }
  send_all(fd, greeting);
  std::string choice = recv_exact(fd, 2);
  if (static_cast<unsigned char>(choice[0]) != kVersion) throw Socks5Error("SOCKS5 握手失败");

  const auto method = static_cast<unsigned char>(choice[1]);
  if (method == kUserPass) {
    const std::string user = proxy.username.value_or("");
    const std::string pass = proxy.password.value_or("");
    if (user.size() > 255 || pass.size() > 255) throw Socks5Error("SOCKS5 认证失败");
    std::string auth{0x01};
    auth += static_cast<char>(user.size());
    auth += user;
    auth += static_cast<char>(pass.size());
    auth += pass;
    send_all(fd, auth);
    // Only the second byte, the status, decides; the first is read but not examined.
    if (recv_exact(fd, 2)[1] != 0x00) throw Socks5Error("SOCKS5 认证失败");
  } else if (method != kNoAuth) {
    throw Socks5Error("SOCKS5 代理不接受无认证连接");
  }

  std::string request{static_cast<char>(kVersion), 0x01, 0x00};
  request += socks5_target_address(host);
  // The port goes out high byte first: 443 becomes 0x01 0xBB.
  request += static_cast<char>((port >> 8) & 0xFF);
  request += static_cast<char>(port & 0xFF);
  send_all(fd, request);

  std::string reply = recv_exact(fd, 4);
  if (static_cast<unsigned char>(reply[0]) != kVersion) throw Socks5Error("SOCKS5 响应错误");
  if (reply[1] != 0x00) {
    throw Socks5Error("SOCKS5 连接目标失败，代码 " + std::to_string(static_cast<unsigned char>(reply[1])));
  }
  switch (reply[3]) {
    case 0x01:
      recv_exact(fd, 4 + 2);
      break;
    case 0x04:
      recv_exact(fd, 16 + 2);
      break;
    case 0x03:
      // A name of 11 bytes leaves 11 + 2 bytes to read, the 2 being the port. The cast keeps a
      // length above 127 from turning negative.
      recv_exact(fd, static_cast<unsigned char>(recv_exact(fd, 1)[0]) + 2u);
      break;
    default:
      throw Socks5Error("SOCKS5 返回未知地址类型");
  }
}

native_socket socks5_connect(const std::string& proxy_url, const std::string& host, int port,
                             double timeout) {
  const ProxyAddress proxy = parse_proxy_url(proxy_url);
  const int proxy_port = proxy.port ? proxy.port : 1080;
  const net::Dialed dialed = net::connect_tcp(proxy.host, proxy_port, timeout);
  if (!dialed.resolved) {
    throw Socks5Error("无法解析 SOCKS5 代理地址 " + proxy.host + "：" + dialed.error,
                      FailureReason::proxy_unreachable);
  }
  if (dialed.socket == kNoSocket) {
    throw Socks5Error(
        "无法连接 SOCKS5 代理 " + proxy.host + ":" + std::to_string(proxy_port) + "：" + dialed.error,
        FailureReason::proxy_unreachable);
  }
  SocketGuard sock(dialed.socket);
  socks5_handshake(sock.get(), proxy, host, port);
  return sock.release();
}

}  // namespace nimbrel
