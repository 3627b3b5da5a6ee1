#pragma once
// Decoded JSON replies kept for a short time, so repeated detail and profile lookups cost no
// request. Bounded: past kMaxEntries the kEvictCount oldest insertions go at once, which keeps
// eviction rare and cheap. Expired entries stay until evicted; a lookup simply ignores them.
#include <list>
#include <mutex>
#include <optional>
#include <string>
#include <unordered_map>

#include "core/json.hpp"

namespace nimbrel {

class ResponseCache {
 public:
  static constexpr std::size_t kMaxEntries = 500;
  static constexpr std::size_t kEvictCount = 100;

  // The reply stored under `key` when it was fetched less than `ttl` seconds before `now`.
  std::optional<Json> lookup(const std::string& key, double ttl, double now) const;

  // Stores or refreshes an entry; a refreshed entry keeps its first insertion place.
  void store(const std::string& key, Json reply, double fetched_at);

  std::size_t size() const;

 private:
  struct Entry {
    double fetched_at;
    Json reply;
  };

  // Guards entries_ and order_; fetches happen outside it.
  mutable std::mutex mutex_;
  std::unordered_map<std::string, Entry> entries_;
  std::list<std::string> order_;  // keys, earliest insertion first
};

}  // namespace nimbrel
