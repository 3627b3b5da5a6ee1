#include <gtest/gtest.h>

#include <algorithm>
#include <thread>
#include <vector>

#include "pixiv/backoff.hpp"
#include "pixiv/rate_limiter.hpp"
#include "pixiv_test_support.hpp"

namespace nimbrel {
namespace {

using testing::FakeTiming;

TEST(Backoff, DoublesFromOnePointSixAndHonoursRetryAfterWithinLimits) {
  const double expected[] = {1.6, 3.2, 6.4, 12.8, 25.6, 30, 30};
  for (int n = 1; n <= 7; ++n) EXPECT_DOUBLE_EQ(backoff_delay(n, std::nullopt), expected[n - 1]) << n;

  struct Case {
    const char* retry_after;
    int retry;
    double delay;
  };
  const Case cases[] = {
      {"0", 1, 0.5},  {"0.2", 1, 0.5},  {"7", 1, 7},       {" 2.5 ", 3, 2.5}, {"120", 1, 60},
      {"-3", 1, 0.5}, {"soon", 1, 1.6}, {"soon", 6, 51.2}, {"soon", 7, 60},
  };
  for (const auto& c : cases) {
    EXPECT_DOUBLE_EQ(backoff_delay(c.retry, std::string(c.retry_after)), c.delay)
        << c.retry_after << " #" << c.retry;
  }
  EXPECT_TRUE(is_retryable_status(429));
  EXPECT_FALSE(is_retryable_status(501));
}

TEST(SleepUnlessAborted, SleepsInShortStepsAndStopsOnCancellation) {
  FakeTiming fake;
  EXPECT_TRUE(sleep_unless_aborted(fake.timing(), 25.6, {}));
  EXPECT_NEAR(fake.total(), 25.6, 1e-9);
  auto steps = fake.sleeps();
  EXPECT_TRUE(std::all_of(steps.begin(), steps.end(), [](double s) { return s <= kSleepStep + 1e-12; }));

  FakeTiming cancelled;
  int checks = 0;
  EXPECT_FALSE(sleep_unless_aborted(cancelled.timing(), 25.6, [&] { return ++checks > 2; }));
  EXPECT_EQ(cancelled.sleeps().size(), 2u);
}

TEST(RateLimiter, SpacesStartsAcrossThreadsAndLetsCancelledWaitersGo) {
  FakeTiming fake;
  // The start a waiter was given is the clock reading the limiter took when it let it go: read
  // after wait() returns, the shared fake clock may already have moved on with another waiter's
  // sleep.
  static thread_local double last_reading = 0;
  const Timing base = fake.timing();
  RateLimiter limiter(1.0, Timing{[base] { return last_reading = base.now(); }, base.sleep});
  std::mutex mutex;
  std::vector<double> starts;
  std::vector<std::thread> threads;
  for (int i = 0; i < 4; ++i) {
    threads.emplace_back([&] {
      limiter.wait();
      std::lock_guard lock(mutex);
      starts.push_back(last_reading);
    });
  }
  for (auto& t : threads) t.join();
  std::sort(starts.begin(), starts.end());
  ASSERT_EQ(starts.size(), 4u);
  for (std::size_t i = 1; i < starts.size(); ++i) EXPECT_GE(starts[i] - starts[i - 1], 1.0 - 1e-9);

  // A cancelled waiter takes no slot: the next caller still waits only for the last start.
  EXPECT_FALSE(limiter.wait([] { return true; }));
  limiter.set_interval(0);
  const auto sleeps_before = fake.sleeps().size();
  EXPECT_TRUE(limiter.wait());
  EXPECT_EQ(fake.sleeps().size(), sleeps_before);
}

TEST(RateLimiter, ChangedIntervalKeepsTheNextStart) {
  FakeTiming fake;
  RateLimiter limiter(2.0, fake.timing());
  limiter.wait();
  limiter.set_interval(5.0);
  limiter.wait();  // still due 2 s after the first start
  EXPECT_NEAR(fake.total(), 2.0, 1e-9);
  limiter.wait();
  EXPECT_NEAR(fake.total(), 7.0, 1e-9);
}

}  // namespace
}  // namespace nimbrel
