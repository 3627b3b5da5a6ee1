#pragma once
// Bounded, de-duplicated fetching for the thumbnail proxy: at most `max_running` fetches run at
// once, and a request for a key whose fetch is already running waits for that fetch and shares
// its result (or its error) instead of starting another.
//
// Thread safety: any number of threads may call run() at once. Callers that wait (for a slot or
// for another caller's fetch) block their own thread only.
#include <condition_variable>
#include <cstddef>
#include <functional>
#include <future>
#include <mutex>
#include <string>
#include <unordered_map>

namespace nimbrel {

class FetchGate {
 public:
  explicit FetchGate(std::size_t max_running);
  FetchGate(const FetchGate&) = delete;
  FetchGate& operator=(const FetchGate&) = delete;

  // Runs `fetch` for `key` once a slot is free, unless a fetch for `key` is already under way, in
  // which case that one's bytes are returned (or its exception rethrown) when it ends. A fetch
  // that ends is forgotten: a later call for the same key fetches again.
  std::string run(const std::string& key, const std::function<std::string()>& fetch);

  std::size_t max_running() const { return max_running_; }

 private:
  const std::size_t max_running_;
  // Guards running_ and in_flight_.
  std::mutex mutex_;
  std::condition_variable slot_freed_;
  std::size_t running_ = 0;
  std::unordered_map<std::string, std::shared_future<std::string>> in_flight_;
};

}  // namespace nimbrel
