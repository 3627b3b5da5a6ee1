#pragma once
// Tolerant readers of loosely typed values (request bodies, pixiv's replies, stored records), the
// clock, and values formatted for people.
#include <algorithm>
#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

#include "core/json.hpp"

namespace nimbrel {

// Seconds since the Unix epoch.
double now_ts();

// Tolerant readers: anything unreadable gives the default. parse_int reads integers of any
// length, saturating at the 64-bit bounds.
std::optional<long long> parse_int(const Json& value, std::optional<long long> fallback = std::nullopt);
bool parse_bool(const Json& value, bool fallback = false);
// A value as an integer: numbers truncated, booleans 1/0, decimal text read, else the fallback.
long long to_int(const Json& value, long long fallback = 0);
// Truth as pixiv's replies and loosely typed records use it: null, false, 0, "" and empty
// containers are false.
bool truthy(const Json& value);
std::optional<double> parse_float(const Json& value, std::optional<double> fallback = std::nullopt);

// max(low, min(high, value)) in exactly this order, so NaN lands on `high`.
template <typename T>
T clamp(T value, T low, T high) {
  return std::max(low, std::min(high, value));
}

// A byte count for people: "0 B", "512 B", "1.5 MB".
std::string human_size(const Json& num);
// All but the last `keep` characters shown as "*": secrets in logs and replies.
std::string mask_secret(std::string_view value, std::size_t keep = 4);

}  // namespace nimbrel
