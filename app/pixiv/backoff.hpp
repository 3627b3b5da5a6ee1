#pragma once
// When to try a failed pixiv request again, and how long to wait first.
#include <optional>
#include <string>

namespace nimbrel {

// Replies worth another attempt: rate limiting and the gateway's passing failures.
bool is_retryable_status(long status);

// The wait before retry number `retry` (1 for the first). A Retry-After of seconds is honoured
// within [0.5, 60]; an unreadable one (an HTTP date) keeps the exponential wait but allows up to
// 60 s; without one the exponential wait stops at 30 s.
double backoff_delay(int retry, const std::optional<std::string>& retry_after);

}  // namespace nimbrel
