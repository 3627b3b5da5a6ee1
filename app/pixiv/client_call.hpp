#pragma once
// Shared by the client's source files: what one call takes from the settings at its start.
#include <string>

#include "pixiv/client.hpp"
#include "pixiv/curl_handle.hpp"

namespace nimbrel {

struct PixivClient::CallSettings {
  int retries = 0;
  long timeout = 0;
  std::string proxy;   // "" for direct connections
  std::string cookie;  // the Cookie header's value, "" for none
  TransferLimits limits;
};

// The referer to send: the given one, or the web origin followed by "/".
std::string referer_or_default(const std::string& referer);

// The answer to a request that cannot wait while pixiv's rate limit cools down (HTTP 429,
// reason rate_limited), with the seconds left.
[[noreturn]] void throw_cooling_down(long long seconds, const std::string& url);

}  // namespace nimbrel
