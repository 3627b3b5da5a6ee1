// The health probe: only the system's own server, within 1.2 s and 4096 bytes.
#include "health.hpp"

#include <gtest/gtest.h>

#include <chrono>

#include "socket_support.hpp"

namespace nimbrel::launcher {
namespace {

using testing::CannedPeer;
using testing::httpReply;

// Tests the probe on two levels: isNimbrelReply gets literal reply text, while health and
// waitHealth talk to a CannedPeer or a closed port on the loopback address. A match needs status
// 200 and a JSON object whose service is exactly nimbrel; whatever else comes back, or nothing at
// all, gives false rather than an exception.
TEST(Health, RecognisesTheSystemsServer) {
  CannedPeer peer(httpReply("200 OK", R"({"ok": true, "service": "nimbrel", "version": "0.9.4"})"));
  EXPECT_TRUE(health("127.0.0.1", peer.port()));
}

TEST(Health, AnotherServiceIsNoMatch) {
  CannedPeer peer(httpReply("200 OK", R"({"service": "other"})"));
  EXPECT_FALSE(health("127.0.0.1", peer.port()));
}

TEST(Health, OtherStatusIsNoMatch) {
  CannedPeer peer(httpReply("503 Service Unavailable", R"({"service": "nimbrel"})"));
  EXPECT_FALSE(health("127.0.0.1", peer.port()));
}

TEST(Health, JsonBeyondTheFirst4096BytesIsNoMatch) {
  // The 4096 spaces use up the whole limit before the object begins. With 4000, the 21-byte object
  // ends at byte 4021 and is still read.
  CannedPeer late(httpReply("200 OK", std::string(4096, ' ') + R"({"service": "nimbrel"})"));
  EXPECT_FALSE(health("127.0.0.1", late.port()));
  CannedPeer early(httpReply("200 OK", std::string(4000, ' ') + R"({"service":"nimbrel"})"));
  EXPECT_TRUE(health("127.0.0.1", early.port()));
}

TEST(Health, NonObjectsAndOtherTypesAreNoMatch) {
  EXPECT_FALSE(isNimbrelReply(httpReply("200 OK", R"(["nimbrel"])")));
  EXPECT_FALSE(isNimbrelReply(httpReply("200 OK", R"({"service": 1})")));
  EXPECT_FALSE(isNimbrelReply(httpReply("200 OK", R"({"service": "Nimbrel"})")));
  EXPECT_FALSE(isNimbrelReply(httpReply("200 OK", R"({"service": "nimbrel")")));
  EXPECT_FALSE(isNimbrelReply("garbage\r\n\r\n"));
  // Text after the closing brace is tolerated, whereas the unclosed object above is not.
  EXPECT_TRUE(isNimbrelReply(httpReply("200 OK", R"({"service": "nimbrel"} trailing)")));
}

TEST(Health, ReadsChunkedAndUnframedBodies) {
  // Each chunk size is hexadecimal b, 11 bytes, and the object is split between the two, so
  // neither chunk parses alone. The HTTP/1.0 reply below has no length, so its body runs to the
  // end of the data.
  EXPECT_TRUE(
      isNimbrelReply("HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n"
                     "b\r\n{\"service\":\r\nb\r\n \"nimbrel\"}\r\n0\r\n\r\n"));
  EXPECT_TRUE(isNimbrelReply("HTTP/1.0 200 OK\r\n\r\n{\"service\": \"nimbrel\"}"));
}

TEST(Health, RefusedConnectionIsNoMatch) {
  int port;
  {
    // The inner scope closes the listener, leaving a port number that was just free and where
    // nobody listens.
    testing::Listener closed;
    port = closed.port();
  }
  EXPECT_FALSE(health("127.0.0.1", port));
}

TEST(Health, SilentPeerGivesUpAfterTheLimit) {
  CannedPeer silent("", true);
  const auto start = std::chrono::steady_clock::now();
  EXPECT_FALSE(health("127.0.0.1", silent.port()));
  const auto took = std::chrono::steady_clock::now() - start;
  // The lower bound sits 50 ms under the 1.2 s limit to allow for timer slack; the upper one
  // leaves room for a slow machine.
  EXPECT_GE(took, std::chrono::milliseconds(1150));
  EXPECT_LT(took, std::chrono::milliseconds(2500));
}

TEST(WaitHealth, ReturnsTheAddressThatAnswered) {
  CannedPeer peer(httpReply("200 OK", R"({"service": "nimbrel"})"));
  auto address = waitHealth("127.0.0.1", peer.port(), std::chrono::seconds(2));
  ASSERT_TRUE(address);
  EXPECT_EQ(*address, "http://127.0.0.1:" + std::to_string(peer.port()) + "/");
}

TEST(WaitHealth, FailsAfterTheDuration) {
  // The wrong service answers, so the elapsed time shows that a negative answer does not end the
  // wait early.
  CannedPeer peer(httpReply("200 OK", R"({"service": "other"})"));
  const auto start = std::chrono::steady_clock::now();
  EXPECT_FALSE(waitHealth("127.0.0.1", peer.port(), std::chrono::milliseconds(600)));
  EXPECT_GE(std::chrono::steady_clock::now() - start, std::chrono::milliseconds(600));
}

}  // namespace
}  // namespace nimbrel::launcher
