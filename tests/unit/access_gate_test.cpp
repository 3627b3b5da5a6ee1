/*
 * Exercises password hashing, the login gate with its sessions and limits, the session cookie and
 * the loopback address helpers. The fixture owns the settings, the config and a clock moved by
 * hand, and builds gates over them. Tests usually store a password first, build a gate, then
 * change settings, config or time and expect that same gate to follow.
 */
#include "server/access_gate.hpp"

#include <gtest/gtest.h>

#include <string>

#include "core/addresses.hpp"
#include "core/config.hpp"
#include "settings/access_password.hpp"
#include "settings/settings.hpp"
#include "test_support.hpp"

namespace nimbrel {
namespace {

using testing::TempDir;

class AccessGateTest : public ::testing::Test {
 protected:
  // The wildcard address: a server other machines can reach is the starting point of each fixture
  // test.
  AccessGateTest() { config_.host = "0.0.0.0"; }

  // Created at the first call and the same object afterwards, so an update made here reaches a
  // gate that was built earlier.
  Settings& settings() {
    if (!settings_)
      settings_.emplace(dir_.path() / "settings.json", dir_.path() / "backups", [] { return 1.7e9; });
    return *settings_;
  }
  AccessGate gate() {
    // The callback reads now_ whenever the gate asks for the time, so adding to now_ ages sessions
    // and tries without waiting. It captures the fixture, so a gate must not outlive it.
    return AccessGate(settings(), config_, [this] { return now_; });
  }
  // The name=value pair a browser would send back in its Cookie header.
  std::string cookie_of(const AccessGate::Login& login) {
    return std::string(AccessGate::kCookieName) + "=" + login.token;
  }

  // Declared before settings_ and so destroyed after it: the settings are gone before the folder
  // they write to.
  TempDir dir_;
  Config config_;
  std::optional<Settings> settings_;
  double now_ = 1000;
};

TEST(AccessPasswordHash, HashesWithAFreshSaltAndVerifies) {
  const std::string a = hash_access_password("correct horse");
  const std::string b = hash_access_password("correct horse");
  // Equal passwords must give different hashes; verification can still succeed for both because
  // the salt travels inside the hash.
  EXPECT_NE(a, b);
  EXPECT_TRUE(a.starts_with("pbkdf2-sha256$"));
  EXPECT_TRUE(is_access_password_hash(a));
  EXPECT_TRUE(verify_access_password("correct horse", a));
  EXPECT_TRUE(verify_access_password("correct horse", b));
  EXPECT_FALSE(verify_access_password("correct horsE", a));
  EXPECT_FALSE(verify_access_password("", a));
  // Text that is no well-formed hash must give false, not an exception. The entry "correct horse"
  // equals the password tried, so a fallback to plain comparison would be caught here.
  for (const char* malformed : {"", "pbkdf2-sha256$100000$00$00", "md5$1000$x$y", "correct horse",
                                "pbkdf2-sha256$999$00112233445566778899aabbccddeeff$00"}) {
    EXPECT_FALSE(is_access_password_hash(malformed)) << malformed;
    EXPECT_FALSE(verify_access_password("correct horse", malformed)) << malformed;
  }
}

TEST_F(AccessGateTest, TheSettingsKeepOnlyTheHashAndRefuseShortPasswords) {
  auto result = settings().update(Json{{"access_password", "short"}});
  ASSERT_EQ(result.errors.size(), 1u);
  // The message asks for at least 8 characters, and "short" has five. The refused value must leave
  // the setting empty.
  EXPECT_NE(result.errors[0].find("至少需要 8 个字符"), std::string::npos);
  EXPECT_EQ(settings().get("access_password"), "");

  result = settings().update(Json{{"access_password", "a good password"}});
  ASSERT_TRUE(result.errors.empty());
  const std::string stored = settings().get("access_password").get<std::string>();
  EXPECT_TRUE(is_access_password_hash(stored));
  EXPECT_TRUE(verify_access_password("a good password", stored));
  // A second object on the same files acts like a restart. Hashing the stored hash once more would
  // lock the user out, since the password would no longer match it.
  Settings reloaded(dir_.path() / "settings.json", dir_.path() / "backups", [] { return 1.7e9; });
  EXPECT_EQ(reloaded.get("access_password"), stored);  // kept as it is, never hashed again
  // The export leaves the key out altogether, hash included.
  EXPECT_FALSE(reloaded.export_settings()["settings"].contains("access_password"));

  // An import never sets the password; an empty value removes it.
  settings().import_settings(Json{{"settings", {{"access_password", "imported password"}}}});
  EXPECT_EQ(settings().get("access_password"), stored);
  settings().update(Json{{"access_password", ""}});
  EXPECT_EQ(settings().get("access_password"), "");
}

TEST_F(AccessGateTest, NothingIsAskedWithoutAPassword) {
  AccessGate g = gate();
  EXPECT_FALSE(g.login_required("192.0.2.7"));
  EXPECT_FALSE(g.login_required("127.0.0.1"));
  // With nothing to compare against, a login gets its own outcome rather than WrongPassword.
  EXPECT_EQ(g.login("192.0.2.7", "anything").outcome, AccessGate::Outcome::NoPassword);
}

TEST_F(AccessGateTest, RemoteClientsNeedASessionLoopbackClientsDoNot) {
  settings().update(Json{{"access_password", "a good password"}});
  AccessGate g = gate();
  for (const char* local : {"127.0.0.1", "127.8.9.10", "::1", "::ffff:127.0.0.1"}) {
    EXPECT_FALSE(g.login_required(local)) << local;
  }
  // A mapped address is judged by the IPv4 address inside it, and private or link-local addresses
  // still count as remote.
  for (const char* remote : {"192.0.2.7", "10.0.0.1", "::ffff:192.0.2.7", "fe80::1"}) {
    EXPECT_TRUE(g.login_required(remote)) << remote;
  }
  EXPECT_FALSE(g.has_session(""));
  EXPECT_FALSE(g.has_session("nimbrel_session=made-up"));

  auto wrong = g.login("192.0.2.7", "a bad password");
  EXPECT_EQ(wrong.outcome, AccessGate::Outcome::WrongPassword);
  auto login = g.login("192.0.2.7", "a good password");
  ASSERT_EQ(login.outcome, AccessGate::Outcome::LoggedIn);
  EXPECT_EQ(login.token.size(), 64u);
  EXPECT_TRUE(g.has_session(cookie_of(login)));
  // The session must be found between unrelated cookies too.
  EXPECT_TRUE(g.has_session("theme=dark; " + cookie_of(login) + "; other=1"));

  // Logging out ends the session in the gate itself: the same cookie stops working even if a
  // client keeps sending it.
  g.logout(cookie_of(login));
  EXPECT_FALSE(g.has_session(cookie_of(login)));
}

TEST_F(AccessGateTest, LoopbackLoginAsksLoopbackClientsToo) {
  // Either switch is enough. The setting alone is tried first, then it is turned off and the
  // config flag alone must have the same effect.
  settings().update(Json{{"access_password", "a good password"}, {"access_loopback_login", true}});
  EXPECT_TRUE(gate().login_required("127.0.0.1"));
  settings().update(Json{{"access_loopback_login", false}});
  config_.access_loopback_login = true;
  EXPECT_TRUE(gate().login_required("::1"));
}

TEST_F(AccessGateTest, SessionsExpireAndEndWithANewPassword) {
  settings().update(Json{{"access_password", "a good password"}});
  AccessGate g = gate();
  auto first = g.login("192.0.2.7", "a good password");
  // One second past the lifetime, so the result does not hang on how the exact limit is treated.
  now_ += AccessGate::kSessionSeconds + 1;
  EXPECT_FALSE(g.has_session(cookie_of(first)));

  auto second = g.login("192.0.2.7", "a good password");
  ASSERT_TRUE(g.has_session(cookie_of(second)));
  // The clock stands still here and nobody logs out, so only the change of password can end the
  // session.
  settings().update(Json{{"access_password", "another password"}});
  EXPECT_FALSE(g.has_session(cookie_of(second)));
  EXPECT_EQ(g.login("192.0.2.7", "a good password").outcome, AccessGate::Outcome::WrongPassword);
  EXPECT_EQ(g.login("192.0.2.7", "another password").outcome, AccessGate::Outcome::LoggedIn);
}

TEST_F(AccessGateTest, TheEnvironmentPasswordTakesThePlaceOfTheStoredOne) {
  settings().update(Json{{"access_password", "a good password"}});
  config_.access_password = "from the environment";
  AccessGate g = gate();
  EXPECT_EQ(g.login("192.0.2.7", "a good password").outcome, AccessGate::Outcome::WrongPassword);
  auto login = g.login("192.0.2.7", "from the environment");
  EXPECT_EQ(login.outcome, AccessGate::Outcome::LoggedIn);
  // Changed after the gate was built: the gate has to look at the current config, and a session
  // opened under the old password must end.
  config_.access_password = "changed at a restart";
  EXPECT_FALSE(g.has_session(cookie_of(login)));
}

TEST_F(AccessGateTest, WrongTriesAreLimitedPerAddressAndOverall) {
  settings().update(Json{{"access_password", "a good password"}});
  AccessGate g = gate();
  for (std::size_t i = 0; i < AccessGate::kTriesPerAddress; ++i) {
    EXPECT_EQ(g.login("192.0.2.7", "wrong").outcome, AccessGate::Outcome::WrongPassword);
    // Spacing the tries a second apart gives each its own place in the window, which the expected
    // wait below depends on.
    now_ += 1;
  }
  // Even the right password is not checked now.
  auto blocked = g.login("192.0.2.7", "a good password");
  EXPECT_EQ(blocked.outcome, AccessGate::Outcome::TooManyTries);
  // The wait is the window's length less the one second that passed after each try, so it counts
  // from the first wrong try, not the last.
  EXPECT_EQ(blocked.retry_after, 55);
  // Another address is not blocked by this one's tries.
  EXPECT_EQ(g.login("192.0.2.8", "a good password").outcome, AccessGate::Outcome::LoggedIn);
  now_ += 56;  // the first wrong try leaves the window
  EXPECT_EQ(g.login("192.0.2.7", "a good password").outcome, AccessGate::Outcome::LoggedIn);

  // Spread over many addresses, the tries still meet the overall limit.
  now_ += 120;
  // Each address tries once, and the final login comes from one that has not tried at all, so the
  // per-address limit cannot be what blocks it.
  for (std::size_t i = 0; i < AccessGate::kTriesOverall; ++i) {
    g.login("198.51.100." + std::to_string(i), "wrong");
  }
  EXPECT_EQ(g.login("203.0.113.1", "a good password").outcome, AccessGate::Outcome::TooManyTries);
}

TEST(AccessCookies, TheCookieIsHttpOnlyAndSameSiteStrict) {
  const std::string set = AccessGate::session_cookie("abc");
  EXPECT_NE(set.find("nimbrel_session=abc"), std::string::npos);
  EXPECT_NE(set.find("HttpOnly"), std::string::npos);
  EXPECT_NE(set.find("SameSite=Strict"), std::string::npos);
  EXPECT_NE(set.find("Path=/"), std::string::npos);
  // An empty token makes the cookie that deletes the session cookie: Max-Age=0 tells the browser
  // to drop it at once.
  EXPECT_NE(AccessGate::session_cookie("").find("Max-Age=0"), std::string::npos);
  // Blanks around the value are dropped, and the name must match whole: the tail of a longer name
  // does not count.
  EXPECT_EQ(cookie_value("a=1; nimbrel_session=xyz ;b=2", "nimbrel_session"), "xyz");
  EXPECT_EQ(cookie_value("xnimbrel_session=1", "nimbrel_session"), "");
}

TEST(Addresses, LoopbackPeersAndHosts) {
  EXPECT_TRUE(is_loopback_peer("127.0.0.1"));
  EXPECT_TRUE(is_loopback_peer("::1"));
  // The hexadecimal digits of the mapped prefix may be in either case.
  EXPECT_TRUE(is_loopback_peer("::FFFF:127.0.0.1"));
  EXPECT_FALSE(is_loopback_peer("::ffff:10.0.0.1"));
  EXPECT_FALSE(is_loopback_peer("127.0.0.1.evil"));
  EXPECT_FALSE(is_loopback_peer(""));
  EXPECT_TRUE(is_loopback_host("localhost:4215"));
  EXPECT_TRUE(is_loopback_host("[::1]:4215"));
  EXPECT_FALSE(is_loopback_host("0.0.0.0"));
  // The brackets stay, and the colons inside them are not taken for the start of a port.
  EXPECT_EQ(host_name("[::1]:80"), "[::1]");
  EXPECT_EQ(host_name("example.org:80"), "example.org");
}

}  // namespace
}  // namespace nimbrel
