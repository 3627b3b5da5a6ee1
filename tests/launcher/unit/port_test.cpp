// pickPort: the first port of 50 that can be listened on.
#include "port.hpp"

#include <gtest/gtest.h>

#include <memory>

#include "errors.hpp"
#include "socket_support.hpp"

namespace nimbrel::launcher {
namespace {

using testing::Listener;

// Checks pickPort against real loopback listeners: from a free start port, the tests occupy none,
// one or all of the ports, expecting the start, the next port or a LauncherError.
TEST(PickPort, TakesTheRequestedPortWhenFree) {
  const int start = testing::freePortRange(2);
  EXPECT_EQ(pickPort("127.0.0.1", start), start);
}

TEST(PickPort, SkipsAForeignListener) {
  const int start = testing::freePortRange(3);
  Listener foreign(start);
  EXPECT_EQ(pickPort("127.0.0.1", start), start + 1);
}

TEST(PickPort, FailsWhenAllFiftyAreTaken) {
  const int start = testing::freePortRange(kPortsTried);
  std::vector<std::unique_ptr<Listener>> taken;
  // The vector keeps the listeners alive, and so their ports taken, until pickPort has tried them.
  for (int p = start; p < start + kPortsTried; ++p) taken.push_back(std::make_unique<Listener>(p));
  try {
    pickPort("127.0.0.1", start);
    FAIL() << "a port was found";
  } catch (const LauncherError& e) {
    // Both ends are inclusive: a start of 5000 is reported as 5000-5049.
    EXPECT_EQ(std::string(e.what()),
              "找不到可用端口（" + std::to_string(start) + "-" + std::to_string(start + 49) + "）");
  }
}

TEST(PickPort, FormatsIpv6Hosts) {
  // The brackets keep the address's own colons apart from the one before the port.
  EXPECT_EQ(hostPort("::1", 4215), "[::1]:4215");
  EXPECT_EQ(hostPort("127.0.0.1", 4215), "127.0.0.1:4215");
}

}  // namespace
}  // namespace nimbrel::launcher
