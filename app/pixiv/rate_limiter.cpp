#include "pixiv/rate_limiter.hpp"

#include <algorithm>

namespace nimbrel {

RateLimiter::RateLimiter(double interval, Timing timing)
    : timing_(std::move(timing)), interval_(std::max(0.0, interval)) {}

void RateLimiter::set_interval(double seconds) {
  std::lock_guard lock(mutex_);
  interval_ = std::max(0.0, seconds);
}

double RateLimiter::interval() const {
  std::lock_guard lock(mutex_);
  return interval_;
}

bool RateLimiter::wait(const AbortCheck& cancelled) {
  for (;;) {
    double delay;
    {
      std::lock_guard lock(mutex_);
      if (interval_ <= 0) return true;
      const double now = timing_.now();
      if (now >= next_start_) {
        next_start_ = now + interval_;
        return true;
      }
      delay = next_start_ - now;
    }
    if (aborted(cancelled)) return false;
    timing_.sleep(std::min(delay, kSleepStep));
  }
}

}  // namespace nimbrel
