#include "pixiv/backoff.hpp"

#include <cmath>
#include <cstdlib>

#include "core/text.hpp"
#include "core/values.hpp"

namespace nimbrel {
namespace {

std::optional<double> read_seconds(const std::string& value) {
  std::string text = text::trim(value);
  if (text.empty()) return std::nullopt;
  char* end = nullptr;
  double seconds = std::strtod(text.c_str(), &end);
  if (end != text.c_str() + text.size()) return std::nullopt;
  return seconds;
}

}  // namespace

bool is_retryable_status(long status) {
  return status == 429 || status == 500 || status == 502 || status == 503 || status == 504;
}

double backoff_delay(int retry, const std::optional<std::string>& retry_after) {
  const double exponential = 0.8 * std::pow(2.0, retry);
  if (!retry_after) return std::min(30.0, exponential);
  if (auto seconds = read_seconds(*retry_after)) return clamp(*seconds, 0.5, 60.0);
  return std::min(60.0, exponential);
}

}  // namespace nimbrel
