/*
 * Checks the SOCKS5 client against a loopback peer that answers from a script, comparing sent
 * bytes and error texts exactly. The peer serves one connection on its own thread; url() gives the
 * address to dial, and received() belongs after the client's work, since it joins that thread. The
 * final test puts the same peer in front of a PixivClient to see how a tunnel error surfaces
 * there.
 */
#include "pixiv/socks5.hpp"

#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <string>
#include <thread>
#include <vector>

#include "pixiv/client.hpp"
#include "pixiv/errors.hpp"
#include "pixiv_test_support.hpp"

namespace nimbrel {
namespace {

using namespace std::string_literals;

// A SOCKS peer that follows a script: for each scripted reply it reads what the client sent, then
// answers with those bytes; after the last one it closes the connection.
class ScriptedSocksPeer {
 public:
  explicit ScriptedSocksPeer(std::vector<std::string> replies) {
    listener_ = testing::listen_on_loopback(port_, 4);
    thread_ = std::thread([this, replies = std::move(replies)] { serve(replies); });
  }
  ~ScriptedSocksPeer() {
    if (thread_.joinable()) thread_.join();
    ::close(listener_);
  }

  std::string url(const std::string& credentials = "") const {
    return "socks5://" + credentials + "127.0.0.1:" + std::to_string(port_);
  }
  // What the client sent before each reply; waits until the peer has played its script.
  std::vector<std::string> received() {
    if (thread_.joinable()) thread_.join();
    return received_;
  }

 private:
  void serve(const std::vector<std::string>& replies) {
    pollfd pfd{listener_, POLLIN, 0};
    // Gives up after five seconds without a client, so the join in received() and in the
    // destructor still ends when nobody connects.
    if (::poll(&pfd, 1, 5000) <= 0) return;
    int fd = ::accept(listener_, nullptr, nullptr);
    for (const auto& reply : replies) {
      char buf[1024];
      // One recv counts as one client message, which holds while the client sends each message
      // whole and waits for the reply before the next.
      ssize_t n = ::recv(fd, buf, sizeof buf, 0);
      if (n <= 0) break;
      received_.emplace_back(buf, static_cast<std::size_t>(n));
      ::send(fd, reply.data(), reply.size(), MSG_NOSIGNAL);
    }
    ::close(fd);
  }

  int listener_ = -1;
  int port_ = 0;
  std::thread thread_;
  std::vector<std::string> received_;
};

TEST(Socks5, TargetAddressTypes) {
  struct Case {
    const char* host;
    std::string encoded;
  };
  // The first byte is the address type: 1 for IPv4, 4 for IPv6, 3 for a name, which is preceded by
  // its length, such as 0x0e for the 14 characters of xn--r8jz45g.jp. Literals are split where the
  // text could extend a hex escape.
  const Case cases[] = {
      {"10.1.2.3", "\x01\x0a\x01\x02\x03"s},
      {"::1", "\x04"s + std::string(15, '\0') + "\x01"s},
      {"01.2.3.4", "\x03\x08"s + "01.2.3.4"},  // digits and dots, but no address
      {"i.pximg.net", "\x03\x0b"s + "i.pximg.net"},
      {"Example.COM", "\x03\x0b"s + "Example.COM"},  // ASCII names go as they are
      {"例え.jp", "\x03\x0e"s + "xn--r8jz45g.jp"},
  };
  for (const auto& c : cases) EXPECT_EQ(socks5_target_address(c.host), c.encoded) << c.host;
  // The length has to fit in one byte, so 256 characters are one too many.
  EXPECT_THROW(socks5_target_address(std::string(256, 'a')), Socks5Error);
}

TEST(Socks5, HandshakeWithCredentialsSendsTheExactBytes) {
  ScriptedSocksPeer peer({"\x05\x02"s, "\x01\x00"s, "\x05\x00\x00\x03\x03"s + "abc\x01\xbb"});
  int fd = socks5_connect(peer.url("user:p%40ss@"), "例え.jp", 443, 5);
  EXPECT_GE(fd, 0);
  ::close(fd);
  // The greeting offers two methods, none (0) and password (2). Each credential follows its
  // length, with %40 already decoded to @, and port 443 ends the request as 01 bb.
  const std::vector<std::string> expected = {
      "\x05\x02\x00\x02"s,
      "\x01\x04"s + "user\x04p@ss",
      "\x05\x01\x00\x03\x0e"s + "xn--r8jz45g.jp\x01\xbb",
  };
  EXPECT_EQ(peer.received(), expected);
}

TEST(Socks5, ReportsEveryRefusalOfThePeer) {
  struct Case {
    std::string credentials;
    std::vector<std::string> replies;
    std::string message;
  };
  // Because the peer closes after its last reply, a reply that is too short reaches the client as
  // a closed connection, not as a wait for more bytes.
  const Case cases[] = {
      {"", {"\x04\x00"s}, "SOCKS5 握手失败"},
      {"u:p@", {"\x05\x02"s, "\x01\x01"s}, "SOCKS5 认证失败"},
      {"", {"\x05\xff"s}, "SOCKS5 代理不接受无认证连接"},
      {"", {"\x05\x00"s, "\x05\x05\x00\x01"s}, "SOCKS5 连接目标失败，代码 5"},
      {"", {"\x05\x00"s, "\x04\x00\x00\x01"s}, "SOCKS5 响应错误"},
      {"", {"\x05\x00"s, "\x05\x00\x00\x09"s}, "SOCKS5 返回未知地址类型"},
      {"", {"\x05"s}, "SOCKS5 连接被关闭"},
      {"", {"\x05\x00"s, "\x05\x00\x00\x01\x7f\x00"s}, "SOCKS5 连接被关闭"},  // bound address cut short
  };
  for (const auto& c : cases) {
    ScriptedSocksPeer peer(c.replies);
    try {
      ::close(socks5_connect(peer.url(c.credentials), "example.com", 443, 5));
      ADD_FAILURE() << "connected: " << c.message;
    } catch (const Socks5Error& e) {
      EXPECT_EQ(std::string(e.what()), c.message);
    }
  }
}

TEST(Socks5, TunnelFailuresReachTheCallerAsNetworkFailures) {
  testing::TlsServer server;
  testing::PixivSandbox sandbox(server.origin());
  testing::FakeTiming fake;
  ScriptedSocksPeer peer({"\x05\x00"s, "\x05\x05\x00\x01"s});
  // The peer accepts a single connection, so a retry would find nobody answering.
  sandbox.set({{"retries", 0}, {"proxy_enabled", true}, {"proxy_url", peer.url()}});
  PixivClient client(client_settings(sandbox.settings()), fake.timing());
  try {
    client.get_json("/ajax/user/self");
    ADD_FAILURE() << "no failure";
  } catch (const PixivError& e) {
    EXPECT_EQ(std::string(e.what()), "网络请求失败：SOCKS5 连接目标失败，代码 5");
  }
  EXPECT_EQ(peer.received()[1].substr(0, 5), "\x05\x01\x00\x01\x7f"s);  // the origin's address, not a name
  // Zero hits show that a refused tunnel does not fall back to a direct request.
  EXPECT_EQ(server.hits("/ajax/user/self"), 0);
}

}  // namespace
}  // namespace nimbrel
