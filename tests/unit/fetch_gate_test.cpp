// The thumbnail proxy's fetch gate: a bound on fetches running at once, one fetch per key in flight.
#include "core/fetch_gate.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "wait_support.hpp"

namespace nimbrel {
namespace {

using namespace std::chrono_literals;

// Twelve different keys rule out sharing, so only the bound limits how many fetches overlap.
TEST(FetchGate, RunsAtMostTheBoundAtOnce) {
  FetchGate gate(3);
  std::atomic<int> running = 0, peak = 0;
  std::vector<std::thread> threads;
  std::vector<std::string> results(12);
  for (int i = 0; i < 12; ++i) {
    threads.emplace_back([&, i] {
      results[i] = gate.run("key" + std::to_string(i), [&, i] {
        const int now = ++running;
        int seen = peak.load();
        // Raises the peak without a lock. A failed exchange reloads seen, so with now at 2 and
        // another thread having just stored 3, the loop ends and keeps the 3.
        while (now > seen && !peak.compare_exchange_weak(seen, now)) {
        }
        // Holds each slot long enough for others to overlap; the test expects the peak to reach
        // three exactly, not merely to stay below it.
        std::this_thread::sleep_for(20ms);
        --running;
        return "bytes" + std::to_string(i);
      });
    });
  }
  for (auto& t : threads) t.join();
  EXPECT_EQ(peak.load(), 3);
  for (int i = 0; i < 12; ++i) EXPECT_EQ(results[i], "bytes" + std::to_string(i));
}

TEST(FetchGate, CallersOfAKeyInFlightShareItsFetch) {
  FetchGate gate(6);
  std::atomic<int> calls = 0, callers = 0;
  std::atomic<bool> release = false;
  std::vector<std::thread> threads;
  std::vector<std::string> results(5);
  for (int i = 0; i < 5; ++i) {
    threads.emplace_back([&, i] {
      // Counted before entering the gate, so five callers does not yet mean five waiting; hence
      // the extra sleep below.
      ++callers;
      results[i] = gate.run("same", [&] {
        ++calls;
        while (!release) std::this_thread::sleep_for(1ms);  // held until the others have come
        return std::string("image");
      });
    });
  }
  ASSERT_TRUE(testing::eventually([&] { return callers == 5 && calls == 1; }));
  std::this_thread::sleep_for(200ms);  // the last callers reach their wait
  release = true;
  for (auto& t : threads) t.join();
  EXPECT_EQ(calls.load(), 1);
  for (const auto& r : results) EXPECT_EQ(r, "image");
  // Once it has ended, the next call fetches again.
  EXPECT_EQ(gate.run("same",
                     [&] {
                       ++calls;
                       return std::string("again");
                     }),
            "again");
  // Two calls in total: results are shared while a fetch is in flight and not kept afterwards.
  EXPECT_EQ(calls.load(), 2);
}

TEST(FetchGate, AnErrorReachesEveryCallerOfTheFetchAndFreesTheSlot) {
  // With a single slot, an error that failed to release it would leave the last call of this test
  // waiting forever.
  FetchGate gate(1);
  std::atomic<int> failures = 0, callers = 0, calls = 0;
  std::atomic<bool> release = false;
  std::vector<std::thread> threads;
  for (int i = 0; i < 3; ++i) {
    threads.emplace_back([&] {
      ++callers;
      try {
        // The return type is spelled out because the body only throws, and it would otherwise be
        // deduced as void.
        gate.run("bad", [&]() -> std::string {
          ++calls;
          while (!release) std::this_thread::sleep_for(1ms);
          throw std::runtime_error("404");
        });
      } catch (const std::runtime_error& e) {
        if (std::string(e.what()) == "404") ++failures;
      }
    });
  }
  ASSERT_TRUE(testing::eventually([&] { return callers == 3 && calls == 1; }));
  std::this_thread::sleep_for(200ms);
  release = true;
  for (auto& t : threads) t.join();
  // All three callers see the error although the fetch ran once, so those who waited receive it as
  // well.
  EXPECT_EQ(failures.load(), 3);
  EXPECT_EQ(calls.load(), 1);
  EXPECT_EQ(gate.run("other", [] { return std::string("ok"); }), "ok");
}

}  // namespace
}  // namespace nimbrel
