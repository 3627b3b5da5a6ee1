/*
 * Tests the steps a request goes through before a handler sees it: decoding the target and query,
 * recognising simple GET heads, and refusing requests by their Origin and Host. plain_get accepts
 * a narrow form and returns nothing for the rest, which is a sign to parse fully and not an error.
 * The cross-site check reads the shared configuration, so init_config must run before it.
 */
#include <gtest/gtest.h>

#include "core/config.hpp"
#include "http/request.hpp"
#include "server/cross_site.hpp"
#include "server/request_head.hpp"

namespace nimbrel {
namespace {

// The flag decides whether a plus means a space, as in queries, or stays a plus, as in paths.
// Broken escapes such as "%zz" or a lone "%" are kept as they are.
TEST(RequestPreparation, PercentDecoding) {
  EXPECT_EQ(percent_decode("/api/tasks/a%2Fb", false), "/api/tasks/a/b");
  EXPECT_EQ(percent_decode("a+b%20c", false), "a+b c");
  EXPECT_EQ(percent_decode("a+b", true), "a b");
  EXPECT_EQ(percent_decode("%E4%B8%AD", false), "中");
  EXPECT_EQ(percent_decode("bad%zz%", false), "bad%zz%");
  EXPECT_EQ(percent_decode("%FF", false), "\xef\xbf\xbd");  // never invalid UTF-8 downstream
}

TEST(RequestPreparation, QueryMapKeepsRepeatsAndDropsEmptyValues) {
  // The text must be split at & and = before decoding: the %26 in d becomes a literal & in its
  // value and does not start a new parameter. Names are decoded as well.
  auto q = parse_query("a=1&a=2&b=&c&d=x+y%26z&%E4%B8%AD=%E6%96%87");
  EXPECT_EQ(q["a"], (std::vector<std::string>{"1", "2"}));
  EXPECT_EQ(q.count("b"), 0u);
  EXPECT_EQ(q.count("c"), 0u);
  EXPECT_EQ(q["d"], (std::vector<std::string>{"x y&z"}));
  EXPECT_EQ(q["中"], (std::vector<std::string>{"文"}));
  Request req;
  req.query = q;
  // A repeated parameter yields its first value here; the full list is only in query.
  EXPECT_EQ(req.param("a"), "1");
  EXPECT_EQ(req.param("missing", "dflt"), "dflt");
}

TEST(PlainGet, TakesOnlyTheCommonShape) {
  // Adds the blank line that ends a head, so the rows list only complete lines, each with its own
  // line end.
  const auto head = [](std::string lines) { return lines + "\r\n"; };
  const std::string common = head(
      "GET /api/thumb?url=a%20b HTTP/1.1\r\nHost: 127.0.0.1:4215\r\nCookie:  s=1 \r\n"
      "connection: Keep-Alive\r\nIF-NONE-MATCH: \"x\"\r\nAccept: */*\r\nOrigin:\r\n");
  const auto plain = plain_get(common);  // views into `common`
  ASSERT_TRUE(plain);
  EXPECT_EQ(plain->target, "/api/thumb?url=a%20b");
  EXPECT_EQ(plain->host, "127.0.0.1:4215");
  EXPECT_EQ(plain->cookie, "s=1");
  EXPECT_EQ(plain->if_none_match, "\"x\"");
  EXPECT_EQ(plain->origin, "");
  // The head is a temporary here, so the returned views may only be tested for presence and not
  // read afterwards.
  EXPECT_TRUE(plain_get(head("GET / HTTP/1.1\r\n")));

  // Everything else goes to httplib's parse on a request thread.
  const char* others[] = {
      "POST / HTTP/1.1\r\nContent-Length: 0\r\n",
      "HEAD / HTTP/1.1\r\n",
      "get / HTTP/1.1\r\n",
      "GET / HTTP/1.0\r\n",
      "GET  / HTTP/1.1\r\n",
      "GET http://host/ HTTP/1.1\r\n",
      "GET /a b HTTP/1.1\r\n",
      "GET /a#b HTTP/1.1\r\n",
      "GET /a?b=1&?c HTTP/1.1\r\n",
      "GET /\xe4\xb8\xad HTTP/1.1\r\n",
      "GET / HTTP/1.1\r\nContent-Length: 0\r\n",
      "GET / HTTP/1.1\r\ntransfer-encoding: chunked\r\n",
      "GET / HTTP/1.1\r\nExpect: 100-continue\r\n",
      "GET / HTTP/1.1\r\nRange: bytes=0-\r\n",
      "GET / HTTP/1.1\r\nUpgrade: websocket\r\n",
      "GET / HTTP/1.1\r\nConnection: close\r\n",
      "GET / HTTP/1.1\r\nHost: a\r\nHost: b\r\n",
      "GET / HTTP/1.1\r\nCookie: a\r\ncookie: b\r\n",
      "GET / HTTP/1.1\r\nHost: 127.0.0.1%3a4215\r\n",
      "GET / HTTP/1.1\r\nHost: a\r\n folded\r\n",
      "GET / HTTP/1.1\r\nNo colon\r\n",
      "GET / HTTP/1.1\r\n: empty name\r\n",
      "GET / HTTP/1.1\r\nHost: a\rb\r\n",
      "GET / HTTP/1.1\r\nHost: \xc3\xa9\r\n",
  };
  for (const char* other : others) EXPECT_FALSE(plain_get(head(other))) << other;
  // Only a whole head, and nothing after it.
  EXPECT_FALSE(plain_get("GET / HTTP/1.1\r\nHost: a\r\n"));
  // A second request behind the first makes the head unfit, even though each would pass alone.
  EXPECT_FALSE(plain_get("GET / HTTP/1.1\r\n\r\nGET / HTTP/1.1\r\n\r\n"));
  // The length includes the blank line: 14 characters plus two line ends of 2 make 18. Bare line
  // feeds do not end a head, and 0 means that no complete one was found.
  EXPECT_EQ(head_length("GET / HTTP/1.1\r\n\r\nGET"), 18u);
  EXPECT_EQ(head_length("GET / HTTP/1.1\n\n"), 0u);
}

TEST(CrossSite, RefusesForeignOriginsAndHosts) {
  Config cfg;
  // The capital letter and the final slash must not matter: a row below sends the origin in lower
  // case without the slash and is accepted.
  cfg.allowed_origins = {"https://Nimbrel.example.org/"};
  cfg.allowed_hosts = {"nimbrel.example.org"};
  init_config(cfg);
  struct Case {
    const char* origin;
    const char* host;
    bool loopback;
    // Limits the Origin check to API paths; a bad Host is refused for static files too.
    bool is_api;
    bool refused;
  };
  const Case cases[] = {
      {"", "127.0.0.1:4215", true, true, false},                       // scripts send no Origin
      {"", "", true, true, false},                                     // nor, sometimes, a Host
      {"http://127.0.0.1:4215", "127.0.0.1:4215", true, true, false},  // the front end itself
      {"http://localhost:4215", "localhost:4215", true, true, false},
      {"http://[::1]:4215", "[::1]:4215", true, true, false},
      {"http://evil.example", "127.0.0.1:4215", true, true, true},
      {"null", "127.0.0.1:4215", true, true, true},
      {"http://127.0.0.1:9999", "127.0.0.1:4215", true, true, true},  // another local port
      {"http://evil.example", "127.0.0.1:4215", true, false, false},  // static files are harmless
      {"", "evil.example:4215", true, false, true},                   // DNS rebinding
      {"", "127.0.0.1.evil.example", true, true, true},
      // Listening on every interface: addresses and localhost pass, a DNS name must be listed.
      {"", "evil.example", false, true, true},
      {"", "192.168.1.20:4215", false, true, false},
      {"", "[fd00::1]:4215", false, false, false},
      {"", "localhost", false, true, false},
      {"", "1.2.3.4.5", false, true, true},
      {"", "nimbrel.example.org:4215", false, true, false},
      {"https://nimbrel.example.org", "nimbrel.example.org", true, true, false},
      {"https://nimbrel.example.org", "backend:4215", false, true, true},  // rewritten: list it
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.origin) + " / " + c.host);
    EXPECT_EQ(cross_site_refusal(c.origin, c.host, c.loopback, c.is_api).has_value(), c.refused);
  }
  // The refusal text must name the setting that would admit the request, a different one for a bad
  // origin than for a bad host.
  EXPECT_NE(cross_site_refusal("http://x", "127.0.0.1", true, true)->find("ALLOWED_ORIGINS"),
            std::string::npos);
  EXPECT_NE(cross_site_refusal("", "x", true, true)->find("ALLOWED_HOSTS"), std::string::npos);
}

}  // namespace
}  // namespace nimbrel
