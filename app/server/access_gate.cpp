/*
 * Decides who needs a session and keeps the sessions and the recent wrong tries in memory. A login
 * first passes the try limits, then the password check, and ends with a random token that
 * has_session later finds again in the Cookie header. Policy and password fingerprint are asked
 * for anew on each call, so a session is measured against the current password. One mutex guards
 * the three containers and is released while the password is checked.
 */
#include "server/access_gate.hpp"

#include <algorithm>
#include <chrono>
#include <cmath>
#include <stdexcept>

#include "core/addresses.hpp"
#include "core/config.hpp"
#include "core/text.hpp"
#include "platform/system.hpp"
#include "settings/access_password.hpp"
#include "settings/settings.hpp"

namespace nimbrel {
namespace {

double steady_seconds() {
  using namespace std::chrono;
  return duration<double>(steady_clock::now().time_since_epoch()).count();
}

std::string new_token() {
  static constexpr char kDigits[] = "0123456789abcdef";
  std::string token;
  // Each byte gives two hex digits, high half first (0xa7 becomes "a7"), so 32 bytes make 64
  // characters that need no quoting in a cookie.
  for (unsigned char b : random_bytes(32)) {
    token.push_back(kDigits[b >> 4]);
    token.push_back(kDigits[b & 15]);
  }
  return token;
}

}  // namespace

std::string cookie_value(const std::string& cookie_header, const std::string& name) {
  std::size_t start = 0;
  while (start < cookie_header.size()) {
    auto end = cookie_header.find(';', start);
    if (end == std::string::npos) end = cookie_header.size();
    std::string pair = text::trim(std::string_view(cookie_header).substr(start, end - start));
    // Split at the first '=' only, so a value may contain more of them: "a=b=c" is the cookie a
    // with the value "b=c".
    auto eq = pair.find('=');
    if (eq != std::string::npos && text::trim(std::string_view(pair).substr(0, eq)) == name) {
      return text::trim(std::string_view(pair).substr(eq + 1));
    }
    // After the last pair this is one past the header's size, which ends the loop.
    start = end + 1;
  }
  return "";
}

AccessGate::AccessGate(const Settings& settings, const Config& config, Clock clock)
    : settings_(settings), config_(config), clock_(clock ? std::move(clock) : Clock(steady_seconds)) {}

bool AccessGate::login_required(const std::string& remote) const {
  const AccessPolicy policy = access_policy(settings_, config_);
  if (!policy.password_set) return false;
  return policy.loopback_login || !is_loopback_peer(remote);
}

bool AccessGate::has_session(const std::string& cookie_header) {
  const std::string token = cookie_value(cookie_header, kCookieName);
  if (token.empty()) return false;
  const std::string fingerprint = access_password_fingerprint(settings_, config_);
  std::lock_guard lock(mutex_);
  auto it = sessions_.find(token);
  if (it == sessions_.end()) return false;
  // Expired sessions and those of an earlier password are dropped when they are next presented;
  // login clears out expired ones that never come back.
  if (it->second.expires <= clock_() || it->second.fingerprint != fingerprint) {
    sessions_.erase(it);
    return false;
  }
  return true;
}

void AccessGate::forget_old_tries_locked(double now) {
  // Tries are appended in time order, so dropping from the front is enough. Addresses left without
  // tries are erased, or the map would grow with each address that ever failed. The caller must
  // hold mutex_.
  const double since = now - kTryWindowSeconds;
  while (!overall_tries_.empty() && overall_tries_.front() <= since) overall_tries_.pop_front();
  for (auto it = tries_.begin(); it != tries_.end();) {
    auto& times = it->second;
    while (!times.empty() && times.front() <= since) times.pop_front();
    it = times.empty() ? tries_.erase(it) : std::next(it);
  }
}

AccessGate::Login AccessGate::login(const std::string& remote, const std::string& password) {
  if (!access_policy(settings_, config_).password_set) return {Outcome::NoPassword, "", 0};
  {
    std::lock_guard lock(mutex_);
    const double now = clock_();
    forget_old_tries_locked(now);
    auto mine = tries_.find(remote);
    const std::deque<double>* full = nullptr;
    if (mine != tries_.end() && mine->second.size() >= kTriesPerAddress) full = &mine->second;
    // When both limits are reached, the overall one decides the waiting time.
    if (overall_tries_.size() >= kTriesOverall) full = &overall_tries_;
    if (full) {
      // The oldest counted try sets the wait: made at 100 with the clock now at 130.5, it leaves
      // the window in 29.5 seconds, which is rounded up to 30 so that the client does not return
      // too early.
      const double wait = full->front() + kTryWindowSeconds - now;
      return {Outcome::TooManyTries, "", std::max(1, static_cast<int>(std::ceil(wait)))};
    }
  }
  // Checked outside the lock: the hash takes a few tens of milliseconds.
  if (!access_password_matches(settings_, config_, password)) {
    std::lock_guard lock(mutex_);
    const double now = clock_();
    tries_[remote].push_back(now);
    overall_tries_.push_back(now);
    return {Outcome::WrongPassword, "", 0};
  }
  const std::string fingerprint = access_password_fingerprint(settings_, config_);
  std::string token = new_token();
  std::lock_guard lock(mutex_);
  // Read again, since time has passed during the password check.
  const double now = clock_();
  for (auto it = sessions_.begin(); it != sessions_.end();) {
    it = it->second.expires <= now ? sessions_.erase(it) : std::next(it);
  }
  // Expired sessions are already gone here. As they all last equally long, the one that expires
  // first is the one made first, and it makes room for the new one.
  if (sessions_.size() >= kMaxSessions) {
    auto oldest = std::min_element(sessions_.begin(), sessions_.end(), [](const auto& a, const auto& b) {
      return a.second.expires < b.second.expires;
    });
    sessions_.erase(oldest);
  }
  sessions_[token] = Session{now + kSessionSeconds, fingerprint};
  return {Outcome::LoggedIn, std::move(token), 0};
}

void AccessGate::logout(const std::string& cookie_header) {
  const std::string token = cookie_value(cookie_header, kCookieName);
  std::lock_guard lock(mutex_);
  sessions_.erase(token);
}

std::string AccessGate::session_cookie(const std::string& token) {
  std::string cookie = std::string(kCookieName) + "=" + token + "; Path=/; HttpOnly; SameSite=Strict";
  if (token.empty()) return cookie + "; Max-Age=0";
  return cookie + "; Max-Age=" + std::to_string(static_cast<long long>(kSessionSeconds));
}

}  // namespace nimbrel
