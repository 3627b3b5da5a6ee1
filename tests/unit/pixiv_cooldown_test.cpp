#include <gtest/gtest.h>

#include <atomic>
#include <thread>

#include "pixiv/backoff.hpp"
#include "pixiv/cooldown.hpp"
#include "pixiv_test_support.hpp"

namespace nimbrel {
namespace {

using testing::FakeTiming;

class CooldownTest : public ::testing::Test {
 protected:
  FakeTiming fake;
  Cooldown gate{30, fake.timing()};

  // A pass taken now and refused by pixiv.
  void refuse(const std::optional<std::string>& retry_after = std::nullopt) {
    auto pass = gate.wait();
    ASSERT_TRUE(pass);
    pass->rate_limited(retry_after);
  }
};

TEST(RateLimitReplies, StatusOrMessageMarksThem) {
  EXPECT_TRUE(is_rate_limit(429, ""));
  EXPECT_TRUE(is_rate_limit(403, "Rate Limit exceeded"));
  EXPECT_TRUE(is_rate_limit(400, "请求过于频繁，请稍后再试"));
  EXPECT_TRUE(is_rate_limit(403, "アクセスが頻繁すぎます"));
  EXPECT_FALSE(is_rate_limit(403, "作品不存在"));
  EXPECT_FALSE(is_rate_limit(503, ""));
}

TEST_F(CooldownTest, PausesGrowFromTheBaseUntilAProbeIsAnsweredAndRetryAfterWins) {
  EXPECT_EQ(gate.remaining_seconds(), 0);
  // Each probe refused in a row doubles the pause; the cap holds it at ten minutes.
  for (long long expected : {30, 60, 120, 240, 480, 600, 600}) {
    refuse();
    EXPECT_EQ(gate.remaining_seconds(), expected);
  }
  auto probe = gate.wait();  // sleeps the 600 s out on the fake clock
  ASSERT_TRUE(probe);
  EXPECT_EQ(gate.remaining_seconds(), 1);  // time is up, the probe's answer is not in yet
  probe->answered();
  EXPECT_EQ(gate.remaining_seconds(), 0);

  refuse();  // an answer in between starts the growth over
  EXPECT_EQ(gate.remaining_seconds(), 30);
  refuse("2");
  EXPECT_EQ(gate.remaining_seconds(), 2);
  refuse("100000");
  EXPECT_EQ(gate.remaining_seconds(), 600);
  refuse("Wed, 21 Oct 2015 07:28:00 GMT");  // not seconds: the growing pause (the fourth refusal)
  EXPECT_EQ(gate.remaining_seconds(), 240);
}

TEST_F(CooldownTest, OneProbeAtATimeAndRequestsUnderWayNeitherEndNorGrowTheCooldown) {
  auto early = gate.wait();  // sent before the cooldown began
  ASSERT_TRUE(early);
  refuse();
  EXPECT_FALSE(early->current());
  early->rate_limited(std::nullopt);  // its refusal belongs to the same cooldown
  EXPECT_EQ(gate.remaining_seconds(), 30);

  auto probe = gate.wait();
  ASSERT_TRUE(probe);
  std::atomic<bool> through{false};
  std::thread second([&] {
    auto pass = gate.wait();
    through = pass.has_value() && pass->current();
  });
  std::this_thread::sleep_for(std::chrono::milliseconds(50));
  EXPECT_FALSE(through);  // waits for the probe's outcome, not for the clock
  // A probe that never reports (its caller was cancelled) hands the probe on.
  probe.reset();
  second.join();
  EXPECT_TRUE(through);
}

TEST_F(CooldownTest, CancellationAndStopEndTheWait) {
  refuse();
  int checks = 0;
  EXPECT_FALSE(gate.wait([&] { return ++checks > 3; }));
  EXPECT_LT(fake.total(), 30);
  gate.stop();
  EXPECT_FALSE(gate.wait());
}

}  // namespace
}  // namespace nimbrel
