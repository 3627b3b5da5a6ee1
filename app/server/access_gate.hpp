#pragma once
// Who may use a server reached over the network. With an access password in force (the
// environment's ACCESS_PASSWORD or the settings' access_password), every request of a client
// that is not on loopback needs a session, which the login page obtains with the password; loopback
// clients (the desktop launcher's window) are not asked unless loopback login is on (a reverse
// proxy on the same host makes every client look local). Sessions live in memory: a restart asks
// for the password again.
#include <deque>
#include <functional>
#include <map>
#include <mutex>
#include <string>

namespace nimbrel {

struct Config;
class Settings;

class AccessGate {
 public:
  using Clock = std::function<double()>;  // seconds, monotonic enough for expiry and try windows

  static constexpr const char* kCookieName = "nimbrel_session";
  static constexpr double kSessionSeconds = 30.0 * 24 * 3600;
  static constexpr std::size_t kMaxSessions = 1000;
  // Wrong passwords allowed per minute from one address, and from all addresses together.
  static constexpr std::size_t kTriesPerAddress = 5;
  static constexpr std::size_t kTriesOverall = 20;
  static constexpr double kTryWindowSeconds = 60.0;

  AccessGate(const Settings& settings, const Config& config, Clock clock = {});

  // Whether a request from `remote` (the peer address) must carry a session.
  bool login_required(const std::string& remote) const;
  // Whether the Cookie header holds a live session of the password in force.
  bool has_session(const std::string& cookie_header);

  enum class Outcome { LoggedIn, WrongPassword, TooManyTries, NoPassword };
  struct Login {
    Outcome outcome;
    std::string token;    // LoggedIn: the new session
    int retry_after = 0;  // TooManyTries: seconds until a try is allowed again
  };
  // Checks the password, counting wrong ones against the address and overall; no password is
  // checked while either limit is reached.
  Login login(const std::string& remote, const std::string& password);
  void logout(const std::string& cookie_header);

  // The Set-Cookie value that stores `token`, or with an empty token the one that removes it.
  static std::string session_cookie(const std::string& token);

 private:
  struct Session {
    double expires;
    std::string fingerprint;  // of the password it was made with: a new password ends it
  };
  void forget_old_tries_locked(double now);

  const Settings& settings_;
  const Config& config_;
  const Clock clock_;

  // Guards sessions_, tries_ and overall_tries_.
  std::mutex mutex_;
  std::map<std::string, Session> sessions_;
  std::map<std::string, std::deque<double>> tries_;  // wrong tries per address, oldest first
  std::deque<double> overall_tries_;
};

// The value of one cookie in a Cookie header, or "".
std::string cookie_value(const std::string& cookie_header, const std::string& name);

}  // namespace nimbrel
