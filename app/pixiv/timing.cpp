/*
 * Supplies the real clock and sleeper, and a longer sleep that polls an abort check between short
 * steps.
 */
#include "pixiv/timing.hpp"

#include <algorithm>
#include <chrono>
#include <thread>

namespace nimbrel {

Timing Timing::steady() {
  return Timing{
      [] {
        using namespace std::chrono;
        return duration<double>(steady_clock::now().time_since_epoch()).count();
      },
      [](double seconds) {
        if (seconds > 0) std::this_thread::sleep_for(std::chrono::duration<double>(seconds));
      },
  };
}

bool sleep_unless_aborted(const Timing& timing, double seconds, const AbortCheck& abort) {
  // Fixed once, so a step that oversleeps shortens the later ones instead of adding to the total.
  const double deadline = timing.now() + seconds;
  for (;;) {
    double left = deadline - timing.now();
    if (left <= 0) return true;
    if (aborted(abort)) return false;
    timing.sleep(std::min(left, kSleepStep));
  }
}

}  // namespace nimbrel
