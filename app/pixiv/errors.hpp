#pragma once
// Every failure of talking to pixiv leaves the pixiv layer as one of these.
#include <stdexcept>
#include <string>

namespace nimbrel {

class PixivError : public std::runtime_error {
 public:
  explicit PixivError(const std::string& message, int status = 0, std::string url = {})
      : std::runtime_error(message), status_(status), url_(std::move(url)) {}
  int status() const { return status_; }  // HTTP status, 0 when there was none
  const std::string& url() const { return url_; }

 private:
  int status_;
  std::string url_;
};

// The login cookie is missing, expired or not allowed to see the content.
class AuthRequired : public PixivError {
 public:
  using PixivError::PixivError;
};

// The work, novel or page does not exist or is not visible.
class NotFound : public PixivError {
 public:
  using PixivError::PixivError;
};

}  // namespace nimbrel
