// Where a request to pixiv broke, as the error's reason says it, from real failures: closed ports,
// a peer that resets the TLS handshake, certificates nobody vouches for, proxies that refuse the
// tunnel, and pixiv's own refusals. The page words its message and fix from the reason.
#include <gtest/gtest.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <filesystem>
#include <functional>
#include <string>
#include <thread>

#include "pixiv/client.hpp"
#include "pixiv/cooldown.hpp"
#include "pixiv/errors.hpp"
#include "pixiv_test_support.hpp"

namespace nimbrel {
namespace {

using testing::FakeTiming;
using testing::PixivSandbox;
using testing::TlsServer;

// A TCP listener on loopback that answers every connection with `act` (given the connected
// socket) and then closes it.
class RawPeer {
 public:
  explicit RawPeer(std::function<void(int)> act) : act_(std::move(act)) {
    fd_ = testing::listen_on_loopback(port_);
    thread_ = std::thread([this] {
      for (;;) {
        const int client = ::accept(fd_, nullptr, nullptr);
        if (client < 0 || stopping_) {
          if (client >= 0) ::close(client);
          return;
        }
        act_(client);
        ::close(client);
      }
    });
  }
  ~RawPeer() {
    stopping_ = true;
    ::shutdown(fd_, SHUT_RDWR);
    ::close(fd_);
    thread_.join();
  }
  int port() const { return port_; }

  // Reads what the client sent first (a TLS client hello, a CONNECT request).
  static void read_some(int fd) {
    char buffer[4096];
    (void)::recv(fd, buffer, sizeof buffer, 0);
  }
  // Closes with an RST in place of an orderly end, as a network that blocks a service does.
  static void reset(int fd) {
    linger hard{1, 0};
    ::setsockopt(fd, SOL_SOCKET, SO_LINGER, &hard, sizeof hard);
  }
  static void say(int fd, const std::string& text) {
    (void)::send(fd, text.data(), text.size(), MSG_NOSIGNAL);
  }

 private:
  std::function<void(int)> act_;
  int fd_ = -1;
  int port_ = 0;
  std::atomic<bool> stopping_{false};
  std::thread thread_;
};

class FailureReasonTest : public ::testing::Test {
 protected:
  // The reason of the error a JSON request fails with, through `proxy` ("" for direct).
  FailureReason reason_of(const std::string& url, const std::string& proxy = "") {
    sandbox.set({{"proxy_enabled", !proxy.empty()}, {"proxy_url", proxy}, {"retries", 0}});
    try {
      client.request(url);
    } catch (const PixivError& e) {
      return e.reason();
    }
    ADD_FAILURE() << "no failure for " << url << " through '" << proxy << "'";
    return FailureReason::unknown;
  }

  TlsServer server;
  PixivSandbox sandbox{server.origin("localhost")};
  FakeTiming fake;
  Cooldown cooldown{30, fake.timing()};  // a 429 here must not hold the process's shared gate
  PixivClient client{client_settings(sandbox.settings()), fake.timing(), &cooldown};
  const std::string closed = "127.0.0.1:" + std::to_string(testing::free_port());
};

TEST_F(FailureReasonTest, DirectConnections) {
  RawPeer resets_hello([](int fd) {
    RawPeer::read_some(fd);
    RawPeer::reset(fd);
  });
  RawPeer speaks_plain_http([](int fd) {
    RawPeer::read_some(fd);
    RawPeer::say(fd, "HTTP/1.1 400 Bad Request\r\nContent-Length: 0\r\n\r\n");
  });
  server.sequence("/ok", {200});
  const std::string reset_origin = "https://localhost:" + std::to_string(resets_hello.port());
  const std::string plain_origin = "https://localhost:" + std::to_string(speaks_plain_http.port());

  EXPECT_EQ(reason_of("https://" + closed + "/x"), FailureReason::pixiv_unreachable);
  EXPECT_EQ(reason_of(reset_origin + "/x"), FailureReason::pixiv_unreachable);
  EXPECT_EQ(reason_of(plain_origin + "/x"), FailureReason::tls);
  {
    testing::ScopedEnv system_bundle("SSL_CERT_FILE", "/etc/ssl/certs/ca-certificates.crt");
    EXPECT_EQ(reason_of(server.origin("localhost") + "/ok"), FailureReason::tls);
  }
  EXPECT_EQ(server.hits("/ok"), 0);
}

TEST_F(FailureReasonTest, ThroughProxies) {
  RawPeer refuses_tunnel([](int fd) {
    RawPeer::read_some(fd);
    RawPeer::say(fd, "HTTP/1.1 502 Bad Gateway\r\nContent-Length: 0\r\n\r\n");
  });
  RawPeer resets_after_tunnel([](int fd) {
    RawPeer::read_some(fd);
    RawPeer::say(fd, "HTTP/1.1 200 Connection established\r\n\r\n");
    RawPeer::read_some(fd);
    RawPeer::reset(fd);
  });
  const std::string url = server.origin("localhost") + "/x";
  const struct {
    std::string proxy;
    FailureReason reason;
  } cases[] = {
      {"http://" + closed, FailureReason::proxy_unreachable},
      {"socks5h://" + closed, FailureReason::proxy_unreachable},
      {"http://proxy.nimbrel.invalid:8080", FailureReason::proxy_unreachable},
      {"http://127.0.0.1:" + std::to_string(refuses_tunnel.port()), FailureReason::proxy_failed},
      {"http://127.0.0.1:" + std::to_string(resets_after_tunnel.port()), FailureReason::proxy_failed},
  };
  for (const auto& c : cases) EXPECT_EQ(reason_of(url, c.proxy), c.reason) << c.proxy;

  if (!testing::program_exists("microsocks")) GTEST_SKIP() << "microsocks is not installed";
  const int socks_port = testing::free_port();
  testing::ChildProcess socks({"microsocks", "-i", "127.0.0.1", "-p", std::to_string(socks_port)},
                              socks_port);
  // The proxy is there but cannot reach the target.
  EXPECT_EQ(reason_of("https://" + closed + "/x", "socks5://127.0.0.1:" + std::to_string(socks_port)),
            FailureReason::proxy_failed);
}

TEST_F(FailureReasonTest, PixivRefusalsAndTheProxyTest) {
  server.sequence("/ajax/slow-down", {429});
  server.sequence("/ajax/private", {403});
  server.sequence("/ajax/gone", {410});
  EXPECT_EQ(reason_of(server.origin("localhost") + "/ajax/private"), FailureReason::login);
  EXPECT_EQ(reason_of(server.origin("localhost") + "/ajax/gone"), FailureReason::unknown);
  EXPECT_EQ(reason_of(server.origin("localhost") + "/ajax/slow-down"), FailureReason::rate_limited);
  fake.advance(30);  // the cooldown that 429 began is over

  // The proxy test says the same, and tries once whatever the retries setting.
  sandbox.set({{"retries", 3}});
  const Json tested = client.test_proxy("http://" + closed);
  EXPECT_EQ(tested["ok"], false);
  EXPECT_EQ(tested["reason"], "proxy_unreachable");
  EXPECT_TRUE(fake.sleeps().empty());
}

}  // namespace
}  // namespace nimbrel
