#pragma once
// Every failure of talking to pixiv leaves the pixiv layer as one of these.
#include <stdexcept>
#include <string>

namespace nimbrel {

// What kind of failure it was, for the page to name the cause and its fix (the reply's `reason`,
// docs/api.md); the message stays text for people. `unknown` for everything not listed.
enum class FailureReason {
  unknown,
  proxy_unreachable,  // the proxy refused, did not answer, or its name does not resolve
  proxy_failed,       // the proxy answered but could not carry the connection to pixiv
  pixiv_unreachable,  // a direct connection to pixiv was refused, reset, timed out or not resolved
  tls,                // the TLS handshake or the certificate check failed
  login,              // pixiv refused the request for want of a valid login cookie (401, 403)
  rate_limited,       // pixiv kept answering 429 through every retry
};

// The reason's name in replies; "" for unknown.
constexpr const char* reason_code(FailureReason reason) {
  switch (reason) {
    case FailureReason::proxy_unreachable:
      return "proxy_unreachable";
    case FailureReason::proxy_failed:
      return "proxy_failed";
    case FailureReason::pixiv_unreachable:
      return "pixiv_unreachable";
    case FailureReason::tls:
      return "tls";
    case FailureReason::login:
      return "login";
    case FailureReason::rate_limited:
      return "rate_limited";
    case FailureReason::unknown:
      break;
  }
  return "";
}

class PixivError : public std::runtime_error {
 public:
  explicit PixivError(const std::string& message, int status = 0, std::string url = {},
                      FailureReason reason = FailureReason::unknown)
      : std::runtime_error(message), status_(status), url_(std::move(url)), reason_(reason) {}
  int status() const { return status_; }  // HTTP status, 0 when there was none
  const std::string& url() const { return url_; }
  FailureReason reason() const { return reason_; }

 private:
  int status_;
  std::string url_;
  FailureReason reason_;
};

// The login cookie is missing, expired or not allowed to see the content.
class AuthRequired : public PixivError {
 public:
  explicit AuthRequired(const std::string& message, int status = 0, std::string url = {})
      : PixivError(message, status, std::move(url), FailureReason::login) {}
};

// The work, novel or page does not exist or is not visible.
class NotFound : public PixivError {
 public:
  using PixivError::PixivError;
};

}  // namespace nimbrel
