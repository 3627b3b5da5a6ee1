#include "core/fetch_gate.hpp"

#include <algorithm>

namespace nimbrel {

FetchGate::FetchGate(std::size_t max_running) : max_running_(std::max<std::size_t>(1, max_running)) {}

std::string FetchGate::run(const std::string& key, const std::function<std::string()>& fetch) {
  std::promise<std::string> promise;
  {
    std::unique_lock lock(mutex_);
    if (auto it = in_flight_.find(key); it != in_flight_.end()) {
      std::shared_future<std::string> shared = it->second;
      lock.unlock();
      return shared.get();  // a copy for this caller's reply; rethrows the fetch's error
    }
    in_flight_.emplace(key, promise.get_future().share());
    slot_freed_.wait(lock, [this] { return running_ < max_running_; });
    ++running_;
  }
  std::string bytes;
  std::exception_ptr error;
  try {
    bytes = fetch();
  } catch (...) {
    error = std::current_exception();
  }
  {
    std::lock_guard lock(mutex_);
    --running_;
    in_flight_.erase(key);
  }
  slot_freed_.notify_one();
  // Followers hold the shared state; they copy from it once it is set.
  if (error) {
    promise.set_exception(error);
    std::rethrow_exception(error);
  }
  promise.set_value(bytes);
  return bytes;
}

}  // namespace nimbrel
