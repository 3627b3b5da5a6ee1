/*
 * Holds requests back while pixiv is refusing them and lets one through to test whether it has
 * relented. wait() polls take() under the mutex and returns a Pass stamped with the current epoch,
 * which the caller settles with rate_limited() or answered(), or leaves to its destructor. While a
 * cooldown runs, only its probe can end it or start the next one; other passes can at most
 * lengthen it.
 */
#include "pixiv/cooldown.hpp"

#include <algorithm>
#include <cmath>
#include <utility>

#include "core/config.hpp"
#include "core/logger.hpp"
#include "pixiv/backoff.hpp"

namespace nimbrel {

Cooldown::Cooldown(double base_pause, Timing timing)
    : base_pause_(std::clamp(base_pause, 0.1, kMaxPause)), timing_(std::move(timing)) {}

Cooldown::Pass::Pass(Pass&& other) noexcept
    : gate_(std::exchange(other.gate_, nullptr)), probe_(other.probe_), epoch_(other.epoch_) {}

Cooldown::Pass& Cooldown::Pass::operator=(Pass&& other) noexcept {
  if (this != &other) {
    // The overwritten pass may hold the probe; without this its slot would stay taken and every
    // waiter would hang.
    release();
    gate_ = std::exchange(other.gate_, nullptr);
    probe_ = other.probe_;
    epoch_ = other.epoch_;
  }
  return *this;
}

Cooldown::Pass::~Pass() { release(); }

// Leaves cooling_ and until_ alone, so once the pause is over the next take() hands out a new
// probe at once.
void Cooldown::Pass::release() {
  Cooldown* gate = std::exchange(gate_, nullptr);
  if (gate == nullptr || !probe_) return;
  std::lock_guard lock(gate->mutex_);
  if (gate->epoch_ == epoch_) gate->probe_out_ = false;  // the next waiter probes instead
}

bool Cooldown::Pass::current() const {
  if (gate_ == nullptr) return false;
  std::lock_guard lock(gate_->mutex_);
  return !gate_->cooling_ || (probe_ && gate_->epoch_ == epoch_);
}

void Cooldown::Pass::rate_limited(const std::optional<std::string>& retry_after) {
  Cooldown* gate = std::exchange(gate_, nullptr);
  if (gate == nullptr) return;
  std::lock_guard lock(gate->mutex_);
  const double now = gate->timing_.now();
  // Ten requests refused together count as one refusal; counting each would push a 30 s base
  // straight to the 600 s cap.
  const bool starts = !gate->cooling_ || (probe_ && gate->epoch_ == epoch_);
  if (starts) {
    ++gate->refusals_;
    const double pause = gate->pause_for(retry_after);
    gate->cooling_ = true;
    gate->until_ = now + pause;
    gate->probe_out_ = false;
    ++gate->epoch_;
    logger().warning("Pixiv 限流，所有请求暂停 {:.1f} 秒", pause);
  } else if (retry_after && retry_after_seconds(*retry_after)) {
    // A request that was already under way when the cooldown began: its own hint may be longer.
    gate->until_ = std::max(gate->until_, now + gate->pause_for(retry_after));
  }
}

void Cooldown::Pass::answered() {
  Cooldown* gate = std::exchange(gate_, nullptr);
  if (gate == nullptr || !probe_) return;
  std::lock_guard lock(gate->mutex_);
  if (gate->epoch_ != epoch_) return;
  gate->cooling_ = false;
  gate->probe_out_ = false;
  gate->refusals_ = 0;
  logger().info("Pixiv 限流冷却结束，请求恢复");
}

double Cooldown::pause_for(const std::optional<std::string>& retry_after) {
  if (retry_after) {
    if (auto seconds = retry_after_seconds(*retry_after)) return std::clamp(*seconds, 0.5, kMaxPause);
  }
  // With a base of 30 the pauses run 30, 60, 120, 240, 480, then 600; refusals_ already includes
  // the current refusal.
  const int doublings = std::min(refusals_ - 1, 16);
  return std::min(kMaxPause, base_pause_ * std::pow(2.0, std::max(doublings, 0)));
}

std::optional<Cooldown::Pass> Cooldown::take(double& delay) {
  if (stopped_) return std::nullopt;
  if (!cooling_) return Pass(this, false, epoch_);
  const double now = timing_.now();
  if (now >= until_ && !probe_out_) {
    probe_out_ = true;
    return Pass(this, true, epoch_);
  }
  // When the time is up but the probe is still out, delay keeps the caller's kSleepStep, so
  // waiters go on polling.
  if (until_ > now) delay = until_ - now;
  return std::nullopt;
}

std::optional<Cooldown::Pass> Cooldown::wait(const AbortCheck& abort) {
  for (;;) {
    double delay = kSleepStep;
    {
      std::lock_guard lock(mutex_);
      if (auto pass = take(delay)) return pass;
      if (stopped_) return std::nullopt;
    }
    if (aborted(abort)) return std::nullopt;
    timing_.sleep(std::min(delay, kSleepStep));
  }
}

bool Cooldown::pausing() const {
  std::lock_guard lock(mutex_);
  return cooling_ && timing_.now() < until_;
}

long long Cooldown::remaining_seconds() const {
  std::lock_guard lock(mutex_);
  if (!cooling_) return 0;
  return std::max(1LL, static_cast<long long>(std::ceil(until_ - timing_.now())));
}

void Cooldown::stop() {
  std::lock_guard lock(mutex_);
  stopped_ = true;
}

Cooldown& shared_cooldown() {
  // Built on the first call, so the configured pause is read once and later changes have no
  // effect.
  static Cooldown gate(config().cooldown_seconds);
  return gate;
}

}  // namespace nimbrel
