// The client through real proxy programs: tinyproxy (HTTP CONNECT with Basic credentials) and
// microsocks (SOCKS5 with user and password), each started on a free loopback port.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

#include "core/files.hpp"
#include "pixiv/client.hpp"
#include "pixiv/errors.hpp"
#include "pixiv_test_support.hpp"

namespace nimbrel {
namespace {

using testing::ChildProcess;
using testing::FakeTiming;
using testing::PixivSandbox;
using testing::TlsServer;

class ProxyTest : public ::testing::Test {
 protected:
  // The origin is named, not numbered, so SOCKS5 proxies must resolve it on their side.
  void SetUp() override {
    server.on("/ajax/user/self",
              [](auto&, auto& res) { res.set_content(R"({"userData": null})", "application/json"); });
    server.on("/img/1.jpg",
              [](auto&, auto& res) { res.set_content(std::string(200000, 'j'), "image/jpeg"); });
    // A redirect to another server: the tunnel must follow it there, not reopen the first target.
    other.on("/ajax/moved",
             [](auto&, auto& res) { res.set_content(R"({"moved": true})", "application/json"); });
    server.on("/go",
              [this](auto&, auto& res) { res.set_redirect(other.origin("127.0.0.1") + "/ajax/moved"); });
  }

  // A JSON request, a redirect to another server and a save, all through `proxy_url`.
  void expect_traffic_through(const std::string& proxy_url) {
    sandbox.set({{"proxy_enabled", true}, {"proxy_url", proxy_url}});
    EXPECT_TRUE(client.get_json("/ajax/user/self").contains("userData"));
    EXPECT_EQ(client.get_json("/go")["moved"], true);
    const auto dest = sandbox.dir() / "1.jpg";
    EXPECT_EQ(client.save_url(server.origin() + "/img/1.jpg", dest), 200000u);
    EXPECT_EQ(read_file(dest).size(), 200000u);
    EXPECT_EQ(server.hits("/ajax/user/self"), 1);
    EXPECT_EQ(other.hits("/ajax/moved"), 1);
  }

  std::string failure_through(const std::string& proxy_url) {
    sandbox.set({{"proxy_enabled", true}, {"proxy_url", proxy_url}, {"retries", 0}});
    try {
      client.get_json("/ajax/user/self");
    } catch (const PixivError& e) {
      return e.what();
    }
    return "";
  }

  TlsServer server;
  TlsServer other;
  PixivSandbox sandbox{server.origin("localhost")};
  FakeTiming fake;
  PixivClient client{client_settings(sandbox.settings()), fake.timing()};
  const int proxy_port = testing::free_port();
};

TEST_F(ProxyTest, HttpProxyWithBasicCredentials) {
  if (!testing::program_exists("tinyproxy"))
    GTEST_SKIP() << "tinyproxy is not installed (tools/install-deps.sh --test)";
  const auto conf = sandbox.dir() / "tinyproxy.conf";
  std::ofstream(conf) << "Port " << proxy_port << "\nListen 127.0.0.1\nTimeout 30\nMaxClients 20\n"
                      << "Allow 127.0.0.1\nBasicAuth nimbrel secret\nLogLevel Critical\n";
  ChildProcess proxy({"tinyproxy", "-d", "-c", conf.string()}, proxy_port);
  const std::string address = "127.0.0.1:" + std::to_string(proxy_port);

  expect_traffic_through("http://nimbrel:s%65cret@" + address);  // credentials are percent-decoded
  EXPECT_EQ(client.test_proxy("http://nimbrel:secret@" + address)["ok"], true);

  const std::string refused = failure_through("http://nimbrel:wrong@" + address);
  EXPECT_TRUE(refused.starts_with("网络请求失败：")) << refused;
  EXPECT_EQ(server.hits("/ajax/user/self"), 2);  // the refused tunnel never reached the origin
}

TEST_F(ProxyTest, Socks5ProxyWithUserAndPassword) {
  if (!testing::program_exists("microsocks"))
    GTEST_SKIP() << "microsocks is not installed (tools/install-deps.sh --test)";
  ChildProcess proxy(
      {"microsocks", "-i", "127.0.0.1", "-p", std::to_string(proxy_port), "-u", "nimbrel", "-P", "p@ss"},
      proxy_port);
  const std::string address = "127.0.0.1:" + std::to_string(proxy_port);

  expect_traffic_through("socks5h://nimbrel:p%40ss@" + address);
  EXPECT_EQ(failure_through("socks5://nimbrel:wrong@" + address), "网络请求失败：SOCKS5 认证失败");
  EXPECT_EQ(failure_through("socks5://" + address), "网络请求失败：SOCKS5 代理不接受无认证连接");
}

}  // namespace
}  // namespace nimbrel
