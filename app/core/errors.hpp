#pragma once
#include <stdexcept>
#include <string>

namespace nimbrel {

// An invalid value from a request, a setting or a path; the HTTP front answers it with 400 and
// its text.
class ValueError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

// A handler's refusal of a request: the message is shown to the user as it is.
class ApiError : public std::runtime_error {
 public:
  explicit ApiError(const std::string& message, int status = 400)
      : std::runtime_error(message), status_(status) {}
  int status() const { return status_; }

 private:
  int status_;
};

}  // namespace nimbrel
