#pragma once
// Spaces request starts through one client at least `interval` seconds apart. Waiting threads are
// served in no particular order; each client owns one limiter, so browsing, every task run and
// every subscription check are paced independently.
#include <mutex>

#include "pixiv/timing.hpp"

namespace nimbrel {

class RateLimiter {
 public:
  explicit RateLimiter(double interval, Timing timing = Timing::steady());

  // Takes effect for the next wait without moving the next start time.
  void set_interval(double seconds);
  double interval() const;

  // Blocks until this caller may start a request and takes the slot. Returns false, without
  // taking a slot, once `cancelled` reports true. Sleeps outside the lock in steps of kSleepStep.
  bool wait(const AbortCheck& cancelled = {});

 private:
  const Timing timing_;
  // Guards interval_ and next_start_; held only to read and move them, never while sleeping.
  mutable std::mutex mutex_;
  double interval_;
  double next_start_ = 0;  // on timing_'s clock; 0 lets the first request through at once
};

}  // namespace nimbrel
