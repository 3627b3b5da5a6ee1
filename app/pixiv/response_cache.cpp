#include "pixiv/response_cache.hpp"

namespace nimbrel {

std::optional<Json> ResponseCache::lookup(const std::string& key, double ttl, double now) const {
  std::lock_guard lock(mutex_);
  auto it = entries_.find(key);
  if (it == entries_.end() || now - it->second.fetched_at >= ttl) return std::nullopt;
  return it->second.reply;
}

void ResponseCache::store(const std::string& key, Json reply, double fetched_at) {
  std::lock_guard lock(mutex_);
  auto it = entries_.find(key);
  if (it != entries_.end()) {
    it->second.fetched_at = fetched_at;
    it->second.reply = std::move(reply);
    return;
  }
  order_.push_back(key);
  entries_.emplace(key, Entry{fetched_at, std::move(reply)});
  if (entries_.size() > kMaxEntries) {
    for (std::size_t i = 0; i < kEvictCount && !order_.empty(); ++i) {
      entries_.erase(order_.front());
      order_.pop_front();
    }
  }
}

std::size_t ResponseCache::size() const {
  std::lock_guard lock(mutex_);
  return entries_.size();
}

}  // namespace nimbrel
