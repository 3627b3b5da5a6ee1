/*
 * Runs PixivClient against a TLS test server with scripted replies, while a fake clock records
 * sleeps instead of waiting. A typical test scripts a path, calls the client, then compares the
 * reply or the flattened Failure, the number of hits on the path and the seconds slept. The
 * server, settings, clock and cooldown are shared by the calls within a test, so slept time and
 * hits add up from call to call. Settings are changed on a live client, and the new values must
 * count from the next request on.
 */
#include <gtest/gtest.h>
#include <zlib.h>

#include <atomic>
#include <filesystem>
#include <fstream>
#include <thread>

#include "core/files.hpp"
#include "pixiv/client.hpp"
#include "pixiv/errors.hpp"
#include "pixiv_test_support.hpp"

namespace fs = std::filesystem;

namespace nimbrel {
namespace {

using testing::FakeTiming;
using testing::PixivSandbox;
using testing::TlsServer;

// Adding 16 to the window bits selects the gzip wrapper instead of the zlib one. compressBound
// allows for the smaller zlib wrapper, so the extra 32 bytes make room for the gzip header and
// trailer and a single deflate call with Z_FINISH can complete.
std::string gzip(const std::string& data) {
  z_stream zs{};
  deflateInit2(&zs, Z_DEFAULT_COMPRESSION, Z_DEFLATED, 16 + MAX_WBITS, 8, Z_DEFAULT_STRATEGY);
  std::string out(compressBound(static_cast<uLong>(data.size())) + 32, '\0');
  zs.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(data.data()));
  zs.avail_in = static_cast<uInt>(data.size());
  zs.next_out = reinterpret_cast<Bytef*>(out.data());
  zs.avail_out = static_cast<uInt>(out.size());
  deflate(&zs, Z_FINISH);
  // Cuts off the unused zero bytes, which would otherwise follow the gzip trailer in the served
  // body.
  out.resize(zs.total_out);
  deflateEnd(&zs);
  return out;
}

// Looks at one folder without descending, and throws if the folder does not exist. The save tests
// expect an empty list after success, failure and cancellation alike.
std::vector<std::string> part_files(const fs::path& folder) {
  std::vector<std::string> found;
  for (const auto& e : fs::directory_iterator(folder)) {
    if (e.path().filename().string().starts_with(".part-")) found.push_back(e.path().filename().string());
  }
  return found;
}

// What a failed call threw, with its kind, so table cases can compare all of it.
struct Failure {
  std::string kind;  // "auth", "not_found", "pixiv" or "none"
  std::string message;
  int status = 0;
  std::string url;
};

// The specific types are caught ahead of PixivError, so that a broader handler cannot take them
// first and lose the kind. A call that succeeds gives "none" with an empty message, which makes a
// test expecting an error text fail. Exceptions of other types pass through to the test framework.
template <typename F>
Failure failure_of(F&& call) {
  try {
    call();
  } catch (const AuthRequired& e) {
    return {"auth", e.what(), e.status(), e.url()};
  } catch (const NotFound& e) {
    return {"not_found", e.what(), e.status(), e.url()};
  } catch (const PixivError& e) {
    return {"pixiv", e.what(), e.status(), e.url()};
  }
  return {"none", "", 0, ""};
}

// Declaration order matters: the sandbox needs the server's origin, and the cooldown and client
// need the fake clock. The client is given the cooldown's address, so it is declared last and
// destroyed first.
class PixivClientTest : public ::testing::Test {
 protected:
  TlsServer server;
  PixivSandbox sandbox{server.origin()};
  FakeTiming fake;
  Cooldown cooldown{30, fake.timing()};
  PixivClient client{client_settings(sandbox.settings()), fake.timing(), &cooldown};
};

// Surrounding spaces are trimmed before the value is judged, so a blank setting gives an empty
// header value rather than an empty session id.
TEST(CookieHeader, BareValuesBecomeTheSessionIdAndFullStringsPassUnchanged) {
  EXPECT_EQ(PixivClient::cookie_header(""), "");
  EXPECT_EQ(PixivClient::cookie_header("   "), "");
  EXPECT_EQ(PixivClient::cookie_header(" 123_abc "), "PHPSESSID=123_abc");
  EXPECT_EQ(PixivClient::cookie_header("PHPSESSID=1; device_token=z"), "PHPSESSID=1; device_token=z");
}

TEST_F(PixivClientTest, SendsBrowserHeadersPerModeAndTheCookieOnlyWhenSet) {
  server.on("/ajax/self", [](auto&, auto& res) { res.set_content("{}", "application/json"); });
  server.on("/img.png", [](auto&, auto& res) { res.set_content("PNG", "image/png"); });

  client.get_json("/ajax/self");
  // auto makes a copy, so these checks stay tied to the JSON request whatever is sent later.
  auto json = server.last_request();
  EXPECT_EQ(json.get_header_value("User-Agent"),
            "Mozilla/5.0 (Windows NT 10.0; Win64; x64) AppleWebKit/537.36 (KHTML, like Gecko) "
            "Chrome/131.0.0.0 Safari/537.36");
  EXPECT_EQ(json.get_header_value("Referer"), server.origin() + "/");
  EXPECT_EQ(json.get_header_value("Accept-Language"), "zh-CN,zh;q=0.9,en;q=0.8,ja;q=0.7");
  EXPECT_EQ(json.get_header_value("Accept-Encoding"), "gzip");
  EXPECT_EQ(json.get_header_value("Accept"), "application/json, text/plain, */*");
  EXPECT_FALSE(json.has_header("Cookie"));
  EXPECT_EQ(json.get_header_value("Connection"), "close");

  // The client already exists here, so the cookie has to be picked up from the settings at request
  // time.
  sandbox.set({{"cookie", "abc"}});
  EXPECT_EQ(client.fetch_image(server.origin() + "/img.png", server.origin() + "/artworks/7"), "PNG");
  auto image = server.last_request();
  EXPECT_EQ(image.get_header_value("Referer"), server.origin() + "/artworks/7");
  EXPECT_EQ(image.get_header_value("Accept"), "image/avif,image/webp,image/apng,image/*,*/*;q=0.8");
  EXPECT_FALSE(image.has_header("Accept-Encoding"));
  EXPECT_EQ(image.get_header_value("Cookie"), "PHPSESSID=abc");
}

TEST_F(PixivClientTest, EncodesParamsInOrderWithRepeatedListKeys) {
  server.on("/ajax/q", [](auto&, auto& res) { res.set_content("{}", "application/json"); });
  // The object keeps the order in which its keys were written; sorted keys would put ids[] first.
  // A list repeats its key for each element, and true is written as "True".
  client.get_json("/ajax/q", Json{{"word", "猫 ねこ&"}, {"ids[]", {1, 2}}, {"r18", true}});
  EXPECT_EQ(server.last_request().target,
            "/ajax/q?word=%E7%8C%AB+%E3%81%AD%E3%81%93%26&ids%5B%5D=1&ids%5B%5D=2&r18=True");
  // An array of pairs can repeat a key, which an object cannot. The parameters are joined with &
  // because this absolute URL already has a query.
  client.get_json(server.origin() + "/ajax/q?lang=zh",
                  Json::array({Json::array({"p", 2}), Json::array({"p", 3})}));
  EXPECT_EQ(server.last_request().target, "/ajax/q?lang=zh&p=2&p=3");
}

TEST_F(PixivClientTest, RetriesPassingFailuresWithBackoffThenReportsTheStatus) {
  // The last status of a sequence repeats once the list is used up, so a lone 503 answers the
  // first attempt and the three retries: 4 hits.
  server.sequence("/ajax/busy", {503}, R"({"error": true, "message": "稍后再试"})");
  auto e = failure_of([&] { client.get_json("/ajax/busy"); });
  EXPECT_EQ(e.message, "稍后再试");
  EXPECT_EQ(e.status, 503);
  EXPECT_EQ(server.hits("/ajax/busy"), 4);
  // Each backoff is slept in steps of at most 0.2 s; summed they are 1.6 + 3.2 + 6.4.
  for (double step : fake.sleeps()) EXPECT_LE(step, 0.2 + 1e-9);
  EXPECT_NEAR(fake.total(), 11.2, 1e-6);

  server.sequence("/ajax/flaky", {502, 503, 200}, "{\"ok\": 1}");
  EXPECT_EQ(client.get_json("/ajax/flaky")["ok"], 1);
  EXPECT_EQ(server.hits("/ajax/flaky"), 3);

  // With no retries there is one attempt, and an empty body falls back to the bare status as the
  // message.
  sandbox.set({{"retries", 0}});
  server.sequence("/ajax/once", {500}, "");
  e = failure_of([&] { client.get_json("/ajax/once"); });
  EXPECT_EQ(e.message, "HTTP 500");
  EXPECT_EQ(server.hits("/ajax/once"), 1);
}

// Numeric values are held between 0.5 and 60 seconds, so "0" waits 0.5 and "120" waits 60. A date
// or a blank value is ignored and the ordinary first backoff of 1.6 applies.
TEST_F(PixivClientTest, RetryAfterSetsTheWait) {
  struct Case {
    const char* retry_after;
    double waited;
  };
  const Case cases[] = {
      {"0", 0.5}, {"2", 2.0}, {"120", 60.0}, {"Wed, 21 Oct 2015 07:28:00 GMT", 1.6}, {"  ", 1.6},
  };
  for (const auto& c : cases) {
    // The reference minus the array start is the case's index, which gives each case its own path
    // and hit count. The loop has to bind by reference for this to work.
    const std::string path = "/ajax/ra" + std::to_string(&c - cases);
    server.sequence(path, {503, 200}, "{}", "application/json", {{"Retry-After", c.retry_after}});
    // The fake clock's total runs on through the cases, so the wait is taken as a difference.
    const double before = fake.total();
    client.get_json(path);
    EXPECT_NEAR(fake.total() - before, c.waited, 1e-6) << "Retry-After: " << c.retry_after;
  }
}

TEST_F(PixivClientTest, RateLimitsWaitInTheCooldownWithoutSpendingRetries) {
  // Retries are off, so the repeated attempts below can come only from waiting out the cooldown.
  sandbox.set({{"retries", 0}});
  const fs::path dest = sandbox.dir() / "saved.png";
  server.sequence("/ajax/limited", {429, 429, 200}, R"({"ok": 1})");
  // The handler stays registered after this test body's locals are gone, so it shares ownership of
  // its counter.
  auto worded = std::make_shared<std::atomic<int>>(0);
  server.on("/ajax/worded", [worded](auto&, auto& res) {
    const bool first = worded->fetch_add(1) == 0;
    res.status = first ? 403 : 200;
    res.set_content(first ? R"({"error": true, "message": "Rate limit exceeded"})" : R"({"ok": 2})",
                    "application/json");
  });
  server.sequence("/img/limited.png", {429, 200}, "PNG", "image/png", {{"Retry-After", "2"}});

  // A task's requests (they come with a cancel) wait the cooldown out.
  const AbortCheck task = [] { return false; };
  EXPECT_EQ(client.get_json("/ajax/limited", nullptr, {}, task)["ok"], 1);
  EXPECT_EQ(server.hits("/ajax/limited"), 3);
  EXPECT_NEAR(fake.total(), 30 + 60, 1e-6);  // no Retry-After: the pause doubles from the base
  EXPECT_EQ(client.get_json("/ajax/worded", nullptr, {}, task)["ok"], 2);  // a 403 saying "rate limit"
  EXPECT_EQ(server.hits("/ajax/worded"), 2);
  EXPECT_EQ(client.save_url(server.origin() + "/img/limited.png", dest, {}, task), 3u);
  EXPECT_EQ(server.hits("/img/limited.png"), 2);
  // The successful probe after the last pause has cleared the cooldown, so nothing is left for a
  // later request to wait for.
  EXPECT_EQ(cooldown.remaining_seconds(), 0);
}

TEST_F(PixivClientTest, RequestsWithoutACancelAreAnsweredWithTheCooldownAtOnce) {
  // The fake clock stands still between the two calls, so both report the full 20 seconds.
  server.sequence("/ajax/page", {429, 200}, R"({"ok": 1})", "application/json", {{"Retry-After", "20"}});
  for (int i = 0; i < 2; ++i) {  // the refusal itself, then a request during the cooldown
    auto e = failure_of([&] { client.get_json("/ajax/page"); });
    EXPECT_EQ(e.message, "Pixiv 限流冷却中，请 20 秒后再试");
    EXPECT_EQ(e.status, 429);
  }
  EXPECT_EQ(server.hits("/ajax/page"), 1);  // pixiv was not asked again
  EXPECT_TRUE(fake.sleeps().empty());
  fake.advance(20);  // the pause is over: the next such request is the probe, and ends the cooldown
  EXPECT_EQ(client.get_json("/ajax/page")["ok"], 1);
  EXPECT_EQ(cooldown.remaining_seconds(), 0);
}

TEST_F(PixivClientTest, MapsRefusalsAndMissingContentWithoutRetrying) {
  // At 426 characters this page is longer than the 300 that the error message keeps.
  const std::string page = "<html><body>" + std::string(400, 'x') + "</body></html>";
  struct Case {
    int status;
    std::string body;
    std::string content_type;
    const char* cookie;
    std::string message;
    const char* kind;
  };
  // The wording of a refusal depends on whether a cookie is set: without one the user is asked to
  // log in, with one the cookie is blamed. Otherwise the body supplies the message, either from
  // "message" or from a textual "error". An empty message or a blank body falls back to a fixed
  // text or to the status.
  const Case cases[] = {
      {403, "", "text/plain", "", "需要有效的 Pixiv 登录 Cookie 才能访问该内容", "auth"},
      {401, "", "text/plain", "abc", "Pixiv 拒绝访问（Cookie 可能已失效或权限不足）", "auth"},
      {404, page, "text/html", "", page.substr(0, 300), "not_found"},
      {404, R"({"error": true, "message": ""})", "application/json", "", "内容不存在或不可见", "not_found"},
      {400, R"({"error": "bad request"})", "application/json", "", "bad request", "pixiv"},
      {418, "  ", "text/plain", "", "HTTP 418", "pixiv"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.status);
    // Set for every case, also when empty, so that the "abc" of the second case does not leak into
    // those after it.
    sandbox.set({{"cookie", c.cookie}});
    const std::string path = "/ajax/e" + std::to_string(&c - cases);
    server.sequence(path, {c.status}, c.body, c.content_type);
    auto e = failure_of([&] { client.request(server.origin() + path); });
    EXPECT_EQ(e.message, c.message);
    EXPECT_EQ(e.status, c.status);
    EXPECT_EQ(e.url, server.origin() + path);
    EXPECT_EQ(e.kind, c.kind);
    EXPECT_EQ(server.hits(path), 1);
  }
  EXPECT_TRUE(fake.sleeps().empty());
}

// These replies arrive with HTTP 200 yet must fail, and status 0 marks an error that did not come
// from the HTTP status. A nonzero number in "error" counts as an error too. The lone \xff byte is
// invalid UTF-8, so that body is refused as JSON although its structure is sound.
TEST_F(PixivClientTest, RefusesUnusableJsonReplies) {
  struct Case {
    std::string body;
    std::string message;
  };
  const Case cases[] = {
      {R"({"error": true, "message": "作品已删除", "body": []})", "作品已删除"},
      {R"({"error": 1, "message": ""})", "Pixiv 接口错误"},
      {"<html>maintenance</html>", "Pixiv 返回了非 JSON 数据"},
      {"{\"title\": \"\xff\"}", "Pixiv 返回了非 JSON 数据"},
  };
  for (const auto& c : cases) {
    const std::string path = "/ajax/j" + std::to_string(&c - cases);
    // The content type is not a JSON one, so the body itself must decide whether it can be parsed.
    server.sequence(path, {200}, c.body, "application/octet-stream");
    auto e = failure_of([&] { client.get_json(path); });
    EXPECT_EQ(e.message, c.message);
    EXPECT_EQ(e.status, 0);
  }
  server.sequence("/ajax/fine", {200}, R"({"error": false, "body": {"id": "1"}})");
  EXPECT_EQ(client.get_json("/ajax/fine")["body"]["id"], "1");
}

TEST_F(PixivClientTest, DecodesGzipAndPassesMislabelledBodiesOnRaw) {
  // A long run of one letter shrinks to a tiny gzip body, so decoding has to produce far more
  // bytes than it receives.
  const std::string json = R"({"body": ")" + std::string(100000, 'a') + "\"}";
  server.on("/ajax/gz", [&](auto&, auto& res) {
    // The mixed case checks that the encoding name is compared without regard to case.
    res.set_header("Content-Encoding", "GZip");
    res.set_content(gzip(json), "application/octet-stream");
  });
  server.on("/ajax/fake-gz", [](auto&, auto& res) {
    res.set_header("Content-Encoding", "gzip");
    res.set_content("not gzip at all", "application/octet-stream");
  });
  EXPECT_EQ(client.request(server.origin() + "/ajax/gz"), json);
  EXPECT_EQ(client.request(server.origin() + "/ajax/fake-gz"), "not gzip at all");
}

TEST_F(PixivClientTest, CachesRepliesUntilTheyExpire) {
  server.sequence("/ajax/illust/1", {200}, R"({"body": {"id": "1"}})");
  EXPECT_EQ(client.cached_json("/ajax/illust/1", Json{{"lang", "zh"}})["body"]["id"], "1");
  EXPECT_EQ(client.cached_json("/ajax/illust/1", Json{{"lang", "zh"}})["body"]["id"], "1");
  EXPECT_EQ(server.hits("/ajax/illust/1"), 1);
  client.cached_json("/ajax/illust/1", Json{{"lang", "en"}});  // other params, other entry
  EXPECT_EQ(server.hits("/ajax/illust/1"), 2);

  // The default limit is 60 seconds: at 59.9 the entry is still served, and at exactly 60 it is
  // fetched again.
  fake.advance(59.9);
  client.cached_json("/ajax/illust/1", Json{{"lang", "zh"}});
  EXPECT_EQ(server.hits("/ajax/illust/1"), 2);
  fake.advance(0.1);
  client.cached_json("/ajax/illust/1", Json{{"lang", "zh"}});
  EXPECT_EQ(server.hits("/ajax/illust/1"), 3);
  // The longer age limit is not part of the key, so the entry just refetched serves this call as
  // well.
  client.cached_json("/ajax/illust/1", Json{{"lang", "zh"}}, 300);
  EXPECT_EQ(server.hits("/ajax/illust/1"), 3);

  server.sequence("/ajax/gone", {404}, "");
  EXPECT_THROW(client.cached_json("/ajax/gone"), NotFound);
  EXPECT_THROW(client.cached_json("/ajax/gone"), NotFound);
  EXPECT_EQ(server.hits("/ajax/gone"), 2);  // failures are asked again
}

TEST_F(PixivClientTest, PacesRequestStartsByTheCurrentSetting) {
  server.sequence("/ajax/p", {200});
  // The fake clock has not moved when the second request is made, so that request waits the whole
  // second. The wait is slept in short steps, like a backoff.
  sandbox.set({{"rate_limit", 1.0}});
  client.get_json("/ajax/p");
  EXPECT_TRUE(fake.sleeps().empty());  // the first request never waits
  client.get_json("/ajax/p");
  EXPECT_NEAR(fake.total(), 1.0, 1e-6);
  for (double step : fake.sleeps()) EXPECT_LE(step, 0.2 + 1e-9);

  // Setting 0 turns pacing off for the existing client at once, so the total stays at 1.0.
  sandbox.set({{"rate_limit", 0}});
  client.get_json("/ajax/p");
  EXPECT_NEAR(fake.total(), 1.0, 1e-6);
}

TEST_F(PixivClientTest, CancellationStopsBeforeAnAttemptAndWithinOneBackoffStep) {
  server.sequence("/ajax/c", {503}, "{}", "application/json", {{"Retry-After", "120"}});
  // A cancel that is already true is seen before anything is sent, hence no hits and no sleeps.
  // The next check relies on this, as it counts sleeps from zero.
  auto e = failure_of([&] { client.get_json("/ajax/c", nullptr, {}, [] { return true; }); });
  EXPECT_EQ(e.message, "已取消");
  EXPECT_EQ(server.hits("/ajax/c"), 0);

  // Cancelled after three steps of a 60 s wait: no fourth step, no second attempt.
  AbortCheck after_three_steps = [this] { return fake.sleeps().size() >= 3; };
  e = failure_of([&] { client.get_json("/ajax/c", nullptr, {}, after_three_steps); });
  EXPECT_EQ(e.message, "已取消");
  // Status 0 shows that the cancellation is reported, not the 503 that caused the wait.
  EXPECT_EQ(e.status, 0);
  EXPECT_EQ(fake.sleeps().size(), 3u);
  EXPECT_EQ(server.hits("/ajax/c"), 1);
}

TEST_F(PixivClientTest, TransportFailuresAreRetriedThenReported) {
  // Nothing is expected to listen on a free port, so connecting fails and the full backoff is
  // slept.
  const std::string closed = "https://127.0.0.1:" + std::to_string(testing::free_port()) + "/x";
  auto e = failure_of([&] { client.request(closed); });
  EXPECT_TRUE(e.message.starts_with("网络请求失败：")) << e.message;
  EXPECT_EQ(e.status, 0);
  EXPECT_NEAR(fake.total(), 1.6 + 3.2 + 6.4, 1e-6);

  // A server the CA bundle does not vouch for fails like any broken connection.
  testing::ScopedEnv system_bundle("SSL_CERT_FILE", "/etc/ssl/certs/ca-certificates.crt");
  // The system bundle does not contain the test CA, so the handshake fails before a request
  // reaches the handler. The final 0 in the call below allows no retries, which is why the slept
  // total does not change.
  server.sequence("/ok", {200});
  const double before = fake.total();
  e = failure_of([&] { client.request(server.origin() + "/ok", {}, true, 0); });
  EXPECT_EQ(server.hits("/ok"), 0);
  EXPECT_TRUE(e.message.starts_with("网络请求失败：")) << e.message;
  EXPECT_EQ(fake.total(), before);
}

// The parsed bundle is shared between connections; a changed or vanished file must still count.
TEST_F(PixivClientTest, TrustFollowsTheBundleFileAsItChanges) {
  const auto bundle = sandbox.dir() / "bundle.pem";
  std::filesystem::copy_file("/etc/ssl/certs/ca-certificates.crt", bundle);
  testing::ScopedEnv env("SSL_CERT_FILE", bundle.string());
  server.sequence("/ok", {200});
  auto e = failure_of([&] { client.request(server.origin() + "/ok", {}, true, 0); });
  EXPECT_TRUE(e.message.starts_with("网络请求失败：")) << e.message;

  // The path stays the same while its content becomes the test CA, so trust remembered by path
  // alone would still refuse the server. copy_file needs the option because the target exists.
  std::filesystem::copy_file(testing::TestCertificates::get().ca, bundle,
                             std::filesystem::copy_options::overwrite_existing);
  EXPECT_EQ(client.request(server.origin() + "/ok", {}, true, 0), "{}");

  std::filesystem::remove(bundle);
  e = failure_of([&] { client.request(server.origin() + "/ok", {}, true, 0); });
  // A missing bundle must fail and name the file rather than go on with the certificates loaded
  // earlier. The single hit belongs to the request in the middle.
  EXPECT_NE(e.message.find("bundle.pem"), std::string::npos) << e.message;
  EXPECT_EQ(server.hits("/ok"), 1);
}

TEST_F(PixivClientTest, UnsupportedProxySchemeFailsAtOnceButSaveRetriesIt) {
  // An unsupported scheme must not lead to a direct connection either; the zero hits at the end
  // confirm that.
  sandbox.set({{"proxy_enabled", true}, {"proxy_url", "ftp://127.0.0.1:21"}});
  server.sequence("/img.png", {200}, "PNG", "image/png");
  auto e = failure_of([&] { client.request(server.origin() + "/img.png"); });
  EXPECT_EQ(e.message, "不支持的代理协议：ftp");
  EXPECT_TRUE(fake.sleeps().empty());

  // A save repeats the attempt through all three backoffs and puts its own prefix before the
  // message.
  e = failure_of([&] { client.save_url(server.origin() + "/img.png", sandbox.dir() / "a.png"); });
  EXPECT_EQ(e.message, "图片下载失败：不支持的代理协议：ftp");
  EXPECT_NEAR(fake.total(), 1.6 + 3.2 + 6.4, 1e-6);
  EXPECT_EQ(server.hits("/img.png"), 0);
}

TEST_F(PixivClientTest, SaveWritesTheWholeBodyAndNothingElse) {
  const std::string body(300000, 'p');
  server.sequence("/img/1.png", {200}, body, "image/png");
  // Neither parent folder exists yet, so the save has to create both.
  const fs::path dest = sandbox.dir() / "works" / "deep" / "1.png";
  EXPECT_EQ(client.save_url(server.origin() + "/img/1.png", dest), body.size());
  EXPECT_EQ(read_file(dest), body);
  EXPECT_TRUE(part_files(dest.parent_path()).empty());
  EXPECT_FALSE(server.last_request().has_header("Accept-Encoding"));
}

TEST_F(PixivClientTest, FailedSavesKeepTheOldFileAndLeaveNoPart) {
  sandbox.set({{"retries", 0}});  // still three retries for a save
  const fs::path dest = sandbox.dir() / "keep.png";
  // The temporary stream closes at the end of this statement, so "old" is on disk before the first
  // save starts.
  std::ofstream(dest) << "old";
  struct Case {
    std::vector<int> statuses;
    std::string body;
    std::string message;
    int status;
    int attempts;
  };
  // An empty 200 is an error but is not retried, so it takes 1 attempt. A 503 uses the first
  // attempt and three retries, 4 in all. In the last case two retries lead to an empty 200, which
  // ends the save at 3.
  const Case cases[] = {
      {{200}, "", "下载内容为空", 0, 1},
      {{404}, "", "图片下载失败 HTTP 404", 404, 1},
      {{403}, R"({"message": "no"})", "no", 403, 1},
      {{503}, "", "图片下载失败 HTTP 503", 503, 4},
      {{503, 503, 200}, "", "下载内容为空", 0, 3},
  };
  for (const auto& c : cases) {
    const std::string path = "/img/f" + std::to_string(&c - cases);
    SCOPED_TRACE(path);
    server.sequence(path, c.statuses, c.body, "image/png");
    auto e = failure_of([&] { client.save_url(server.origin() + path, dest); });
    EXPECT_EQ(e.message, c.message);
    EXPECT_EQ(e.status, c.status);
    EXPECT_EQ(server.hits(path), c.attempts);
    EXPECT_EQ(read_file(dest), "old");
    EXPECT_TRUE(part_files(sandbox.dir().path()).empty());
  }
}

TEST_F(PixivClientTest, CancellingAStreamingSaveStopsBeforeTheNextChunk) {
  // Atomic because the handler sets these on a server thread while the test reads them.
  std::atomic<bool> first_chunk_sent{false};
  std::atomic<int> chunks_sent{0};
  server.on("/img/big.png", [&](auto&, httplib::Response& res) {
    res.set_chunked_content_provider("image/png", [&](size_t, httplib::DataSink& sink) {
      std::string chunk(65536, 'b');
      sink.write(chunk.data(), chunk.size());
      // Set after the first write, so the cancel cannot fire before the transfer is under way.
      first_chunk_sent = true;
      // Ends the stream after 401 chunks of 64 KiB, so a client that ignored the cancel would
      // finish the download and fail the checks instead of hanging.
      if (++chunks_sent > 400) {
        sink.done();
        return true;
      }
      // Spacing the chunks gives the client time to notice the cancel well before the limit.
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
      return true;
    });
  });
  const fs::path dest = sandbox.dir() / "big.png";
  auto e = failure_of([&] {
    client.save_url(server.origin() + "/img/big.png", dest, {}, [&] { return first_chunk_sent.load(); });
  });
  EXPECT_EQ(e.message, "已取消");
  EXPECT_LT(chunks_sent.load(), 400);
  EXPECT_FALSE(fs::exists(dest));
  EXPECT_TRUE(part_files(sandbox.dir().path()).empty());
}

TEST_F(PixivClientTest, ProxyTestReportsTheOutcomeWithoutSavingTheProxy) {
  server.sequence("/ajax/user/self", {200}, R"({"userData": null})");
  Json direct = client.test_proxy();
  EXPECT_EQ(direct["ok"], true);
  EXPECT_EQ(direct["proxy"], "直连");
  EXPECT_FALSE(direct.contains("error"));
  EXPECT_EQ(server.last_request().target, "/ajax/user/self?lang=zh");

  // The settings file is compared byte for byte after the trial, and the live setting is checked
  // as well, so a proxy that was only tried must show up in neither.
  const std::string settings_before = read_file(sandbox.settings().path());
  const std::string unreachable = "http://127.0.0.1:" + std::to_string(testing::free_port());
  Json failed = client.test_proxy(unreachable);
  EXPECT_EQ(failed["ok"], false);
  EXPECT_EQ(failed["proxy"], unreachable);
  // The elapsed time is reported for a failed trial too, as a whole number.
  EXPECT_TRUE(failed["elapsed_ms"].is_number_integer());
  EXPECT_TRUE(failed["error"].get<std::string>().starts_with("网络请求失败：")) << failed;
  EXPECT_EQ(read_file(sandbox.settings().path()), settings_before);
  EXPECT_EQ(sandbox.settings().proxy_url(), "");
}

}  // namespace
}  // namespace nimbrel
