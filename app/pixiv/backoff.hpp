#pragma once
// When to try a failed pixiv request again, and how long to wait first.
#include <optional>
#include <string>

namespace nimbrel {

// Replies worth another attempt: rate limiting and the gateway's passing failures.
bool is_retryable_status(long status);

// Whether an error reply asks the client to slow down: 429, or a rate-limit message in the error
// text of another status. Such replies wait in the shared cooldown (pixiv/cooldown.hpp) instead of
// spending retries.
bool is_rate_limit(long status, const std::string& error_text);

// A Retry-After value as seconds; nullopt for an empty one or an HTTP date.
std::optional<double> retry_after_seconds(const std::string& value);

// The wait before retry number `retry` (1 for the first). A Retry-After of seconds is honoured
// within [0.5, 60]; an unreadable one (an HTTP date) keeps the exponential wait but allows up to
// 60 s; without one the exponential wait stops at 30 s.
double backoff_delay(int retry, const std::optional<std::string>& retry_after);

}  // namespace nimbrel
