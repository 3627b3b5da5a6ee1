#pragma once
// How one attempt of the transport fails, before the client turns it into a PixivError. The two
// kinds differ in whether another attempt could help.
#include <stdexcept>

#include "pixiv/errors.hpp"

namespace nimbrel {

// The connection broke: refused, reset, timed out, TLS or proxy trouble. Worth retrying. The
// reason says where it broke, for the error the client reports in the end.
class TransportFailure : public std::runtime_error {
 public:
  explicit TransportFailure(const std::string& message, FailureReason reason = FailureReason::unknown)
      : std::runtime_error(message), reason_(reason) {}
  FailureReason reason() const { return reason_; }

 private:
  FailureReason reason_;
};

// The request cannot be sent as asked (an unusable URL, an unsupported proxy scheme): retrying
// would fail the same way.
class MalformedRequest : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

}  // namespace nimbrel
