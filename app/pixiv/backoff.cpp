/*
 * Sorts failed replies into retryable and rate-limited ones and works out the wait before the next
 * attempt, without keeping state.
 */
#include "pixiv/backoff.hpp"

#include <cmath>
#include <cstdlib>

#include "core/text.hpp"
#include "core/values.hpp"

namespace nimbrel {
std::optional<double> retry_after_seconds(const std::string& value) {
  std::string text = text::trim(value);
  if (text.empty()) return std::nullopt;
  char* end = nullptr;
  double seconds = std::strtod(text.c_str(), &end);
  // The whole text must be a number: "120" is accepted, "120 s" and an HTTP date are not.
  if (end != text.c_str() + text.size()) return std::nullopt;
  return seconds;
}

bool is_retryable_status(long status) {
  return status == 429 || status == 500 || status == 502 || status == 503 || status == 504;
}

bool is_rate_limit(long status, const std::string& error_text) {
  if (status == 429) return true;
  // pixiv words its limit in the reply's language; these are the forms seen in its error bodies.
  const std::string lower = text::ascii_lower(error_text);
  return lower.find("rate limit") != std::string::npos ||
         lower.find("too many requests") != std::string::npos ||
         error_text.find("频繁") != std::string::npos || error_text.find("頻繁") != std::string::npos;
}

double backoff_delay(int retry, const std::optional<std::string>& retry_after) {
  // Retries 1, 2 and 3 give 1.6, 3.2 and 6.4 seconds; retry 6 would give 51.2, which the limit
  // without a header cuts to 30.
  const double exponential = 0.8 * std::pow(2.0, retry);
  if (!retry_after) return std::min(30.0, exponential);
  if (auto seconds = retry_after_seconds(*retry_after)) return clamp(*seconds, 0.5, 60.0);
  return std::min(60.0, exponential);
}

}  // namespace nimbrel
