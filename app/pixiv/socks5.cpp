#include "pixiv/socks5.hpp"

#include <arpa/inet.h>
#include <fcntl.h>
#include <idn2.h>
#include <netdb.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <memory>
#include <utility>

#include "pixiv/proxy_url.hpp"

namespace nimbrel {
namespace {

constexpr unsigned char kVersion = 0x05;
constexpr unsigned char kNoAuth = 0x00;
constexpr unsigned char kUserPass = 0x02;

class SocketGuard {
 public:
  explicit SocketGuard(int fd) : fd_(fd) {}
  ~SocketGuard() {
    if (fd_ >= 0) ::close(fd_);
  }
  SocketGuard(SocketGuard&& other) noexcept : fd_(other.release()) {}
  SocketGuard(const SocketGuard&) = delete;
  SocketGuard& operator=(const SocketGuard&) = delete;
  SocketGuard& operator=(SocketGuard&&) = delete;
  int get() const { return fd_; }
  int release() { return std::exchange(fd_, -1); }

 private:
  int fd_;
};

std::string errno_text(int err) {
  if (err == EAGAIN || err == EWOULDBLOCK || err == ETIMEDOUT) return "timed out";
  return std::strerror(err);
}

void set_io_timeout(int fd, double timeout) {
  timeval tv{};
  tv.tv_sec = static_cast<time_t>(timeout);
  tv.tv_usec = static_cast<suseconds_t>((timeout - static_cast<double>(tv.tv_sec)) * 1e6);
  ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  ::setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof tv);
}

// A non-blocking connect bounded by `timeout`; returns 0 or the errno of the failure.
int connect_within(int fd, const addrinfo& ai, double timeout) {
  int flags = ::fcntl(fd, F_GETFL, 0);
  ::fcntl(fd, F_SETFL, flags | O_NONBLOCK);
  int err = 0;
  if (::connect(fd, ai.ai_addr, ai.ai_addrlen) != 0) {
    err = errno;
    if (err == EINPROGRESS) {
      pollfd pfd{fd, POLLOUT, 0};
      int ready = ::poll(&pfd, 1, static_cast<int>(timeout * 1000));
      if (ready == 0) {
        err = ETIMEDOUT;
      } else if (ready < 0) {
        err = errno;
      } else {
        socklen_t len = sizeof err;
        ::getsockopt(fd, SOL_SOCKET, SO_ERROR, &err, &len);
      }
    }
  }
  ::fcntl(fd, F_SETFL, flags);
  return err;
}

SocketGuard connect_to_proxy(const std::string& host, int port, double timeout) {
  addrinfo hints{};
  hints.ai_family = AF_UNSPEC;
  hints.ai_socktype = SOCK_STREAM;
  addrinfo* found = nullptr;
  const std::string service = std::to_string(port);
  if (int rc = ::getaddrinfo(host.c_str(), service.c_str(), &hints, &found); rc != 0) {
    throw Socks5Error("无法解析 SOCKS5 代理地址 " + host + "：" + ::gai_strerror(rc));
  }
  std::unique_ptr<addrinfo, decltype(&::freeaddrinfo)> list(found, ::freeaddrinfo);
  int last_error = ECONNREFUSED;
  for (const addrinfo* ai = found; ai != nullptr; ai = ai->ai_next) {
    SocketGuard sock(::socket(ai->ai_family, ai->ai_socktype | SOCK_CLOEXEC, ai->ai_protocol));
    if (sock.get() < 0) {
      last_error = errno;
      continue;
    }
    last_error = connect_within(sock.get(), *ai, timeout);
    if (last_error == 0) {
      set_io_timeout(sock.get(), timeout);
      return sock;
    }
  }
  throw Socks5Error("无法连接 SOCKS5 代理 " + host + ":" + service + "：" + errno_text(last_error));
}

void send_all(int fd, const std::string& data) {
  std::size_t sent = 0;
  while (sent < data.size()) {
    ssize_t n = ::send(fd, data.data() + sent, data.size() - sent, MSG_NOSIGNAL);
    if (n < 0) {
      if (errno == EINTR) continue;
      throw Socks5Error("SOCKS5 发送失败：" + errno_text(errno));
    }
    sent += static_cast<std::size_t>(n);
  }
}

std::string idna_ascii(const std::string& host) {
  bool ascii =
      std::all_of(host.begin(), host.end(), [](char c) { return static_cast<unsigned char>(c) < 0x80; });
  if (ascii) return host;
  char* out = nullptr;
  // Transitional mapping matches what browsers and older resolvers send for names such as "ß".
  int rc = ::idn2_to_ascii_8z(host.c_str(), &out, IDN2_NFC_INPUT | IDN2_TRANSITIONAL);
  if (rc != IDN2_OK) throw Socks5Error("SOCKS5 目标主机名无效：" + std::string(::idn2_strerror(rc)));
  std::string result(out);
  ::idn2_free(out);
  return result;
}

bool digits_and_dots(const std::string& host) {
  return !host.empty() &&
         std::all_of(host.begin(), host.end(), [](char c) { return c == '.' || (c >= '0' && c <= '9'); });
}

}  // namespace

std::string recv_exact(int fd, std::size_t count) {
  std::string out(count, '\0');
  std::size_t got = 0;
  while (got < count) {
    ssize_t n = ::recv(fd, out.data() + got, count - got, 0);
    if (n == 0) throw Socks5Error("SOCKS5 连接被关闭");
    if (n < 0) {
      if (errno == EINTR) continue;
      throw Socks5Error("SOCKS5 接收失败：" + errno_text(errno));
    }
    got += static_cast<std::size_t>(n);
  }
  return out;
}

std::string socks5_target_address(const std::string& host) {
  if (digits_and_dots(host) || host.find(':') != std::string::npos) {
    unsigned char buf[16];
    if (::inet_pton(AF_INET, host.c_str(), buf) == 1)
      return std::string("\x01", 1) + std::string(reinterpret_cast<char*>(buf), 4);
    if (::inet_pton(AF_INET6, host.c_str(), buf) == 1)
      return std::string("\x04", 1) + std::string(reinterpret_cast<char*>(buf), 16);
  }
  std::string name = idna_ascii(host);
  if (name.size() > 255) throw Socks5Error("SOCKS5 目标主机名过长");
  return std::string("\x03", 1) + static_cast<char>(name.size()) + name;
}

int socks5_connect(const std::string& proxy_url, const std::string& host, int port, double timeout) {
  const ProxyAddress proxy = parse_proxy_url(proxy_url);
  SocketGuard sock = connect_to_proxy(proxy.host, proxy.port ? proxy.port : 1080, timeout);
  const int fd = sock.get();
  const bool with_credentials = proxy.username && !proxy.username->empty();

  std::string greeting{static_cast<char>(kVersion)};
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
    if (recv_exact(fd, 2)[1] != 0x00) throw Socks5Error("SOCKS5 认证失败");
  } else if (method != kNoAuth) {
    throw Socks5Error("SOCKS5 代理不接受无认证连接");
  }

  std::string request{static_cast<char>(kVersion), 0x01, 0x00};
  request += socks5_target_address(host);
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
      recv_exact(fd, static_cast<unsigned char>(recv_exact(fd, 1)[0]) + 2u);
      break;
    default:
      throw Socks5Error("SOCKS5 返回未知地址类型");
  }
  return sock.release();
}

}  // namespace nimbrel
