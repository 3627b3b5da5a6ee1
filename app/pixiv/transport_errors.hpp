#pragma once
// How one attempt of the transport fails, before the client turns it into a PixivError. The two
// kinds differ in whether another attempt could help.
#include <stdexcept>

namespace nimbrel {

// The connection broke: refused, reset, timed out, TLS or proxy trouble. Worth retrying.
class TransportFailure : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

// The request cannot be sent as asked (an unusable URL, an unsupported proxy scheme): retrying
// would fail the same way.
class MalformedRequest : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

}  // namespace nimbrel
