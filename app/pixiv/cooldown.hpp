#pragma once
// The server-wide answer to pixiv's rate limiting. pixiv paces the account, not one client: when
// any request is told to slow down (429, or an error reply that says so), every pixiv request of
// the server waits the cooldown out together. Then one request goes first as a probe and the
// others wait for its outcome, so a cooldown costs pixiv at most one request; a probe that is
// refused again starts the next cooldown. Waiting never counts as a failed attempt: a rate limit
// delays items, it never fails them.
//
// The pause is the reply's Retry-After when it has one, else a pause that doubles with every
// refusal in a row from `base_pause` (30 s; PIXIV_COOLDOWN_SECONDS changes it for tests), up to
// kMaxPause.
//
// Thread safety: every member may be called from any thread; waits sleep outside the lock in
// steps of kSleepStep, so a cancellation or a stop is noticed within that step.
#include <mutex>
#include <optional>
#include <string>

#include "pixiv/timing.hpp"

namespace nimbrel {

class Cooldown {
 public:
  static constexpr double kMaxPause = 600;

  explicit Cooldown(double base_pause, Timing timing = Timing::steady());
  Cooldown(const Cooldown&) = delete;
  Cooldown& operator=(const Cooldown&) = delete;

  // One caller's right to send a request. Report the outcome with rate_limited() or answered();
  // a pass dropped without either (the caller was cancelled, or the connection failed) hands the
  // probe to the next waiter.
  class Pass {
   public:
    Pass() = default;
    Pass(Pass&& other) noexcept;
    Pass& operator=(Pass&& other) noexcept;
    ~Pass();

    // Still allowed to send: no cooldown began since the pass was given, or this is the probe.
    bool current() const;
    // pixiv refused with a rate limit: starts the next cooldown.
    void rate_limited(const std::optional<std::string>& retry_after);
    // pixiv answered otherwise: a probe's answer ends the cooldown.
    void answered();

   private:
    friend class Cooldown;
    Pass(Cooldown* gate, bool probe, unsigned long long epoch) : gate_(gate), probe_(probe), epoch_(epoch) {}
    void release();

    Cooldown* gate_ = nullptr;
    bool probe_ = false;
    unsigned long long epoch_ = 0;  // the gate's cooldown count when the pass was given
  };

  // Waits while a cooldown runs or another caller's probe is out. nullopt when `abort` reports
  // cancellation or the gate was stopped.
  std::optional<Pass> wait(const AbortCheck& abort = {});
  // A cooldown's pause is running (its probe may not go yet).
  bool pausing() const;

  // Whole seconds left of the current cooldown (rounded up); 0 when requests may go. A cooldown
  // whose time is up but whose probe has not been answered yet still reports 1.
  long long remaining_seconds() const;

  // Ends every wait, now and later: the server is stopping.
  void stop();

 private:
  double pause_for(const std::optional<std::string>& retry_after);
  // With mutex_ held: a pass when one may go now, else nullopt and `delay` set to the time left.
  std::optional<Pass> take(double& delay);

  const double base_pause_;
  const Timing timing_;
  // Guards everything below.
  mutable std::mutex mutex_;
  bool cooling_ = false;          // a cooldown began and no probe has been answered since
  double until_ = 0;              // on timing_'s clock: when the probe may go
  bool probe_out_ = false;        // a probe was let through and has not reported yet
  unsigned long long epoch_ = 0;  // moves with every cooldown that begins
  int refusals_ = 0;              // rate limits in a row without an answer in between
  bool stopped_ = false;
};

// The one gate of the server process, with the base pause of the configuration.
Cooldown& shared_cooldown();

}  // namespace nimbrel
