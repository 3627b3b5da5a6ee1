#pragma once
// The clock and sleeper behind pacing and backoff. Production uses the steady clock and real sleeps;
// tests pass a fake pair so minute-long backoffs run instantly and every sleep can be recorded.
#include <functional>

namespace nimbrel {

// Returns true once the caller's work is cancelled (a running task passes its cancel flag). An
// empty function never cancels.
using AbortCheck = std::function<bool()>;

inline bool aborted(const AbortCheck& abort) { return abort && abort(); }

struct Timing {
  std::function<double()> now;        // monotonic seconds
  std::function<void(double)> sleep;  // seconds

  static Timing steady();
};

// The longest single sleep, so a cancellation is noticed within this many seconds.
inline constexpr double kSleepStep = 0.2;

// Sleeps `seconds` in steps of at most kSleepStep, checking `abort` before each step. Returns false
// when cancelled before the time was up.
bool sleep_unless_aborted(const Timing& timing, double seconds, const AbortCheck& abort);

}  // namespace nimbrel
