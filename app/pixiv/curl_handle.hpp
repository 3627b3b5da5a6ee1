#pragma once
// One HTTP GET attempt over libcurl. Every attempt gets its own easy handle, so no connection is
// ever reused, and every option of that attempt is set in one place (curl_handle.cpp).
#include <curl/curl.h>

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "pixiv/timing.hpp"

namespace nimbrel {

struct CurlEasyDeleter {
  void operator()(CURL* handle) const { curl_easy_cleanup(handle); }
};
struct CurlSlistDeleter {
  void operator()(curl_slist* list) const { curl_slist_free_all(list); }
};
using CurlEasy = std::unique_ptr<CURL, CurlEasyDeleter>;
using CurlSlist = std::unique_ptr<curl_slist, CurlSlistDeleter>;

// Reads and writes are handed over in pieces of at most this size.
inline constexpr long kChunkBytes = 65536;

// Bounds of one transfer beyond the per-step timeout; the defaults bound nothing.
struct TransferLimits {
  bool follow_redirects = true;
  std::uint64_t max_body_bytes = 0;  // 0: no cap; past it the attempt fails with PixivError
  long max_seconds = 0;              // the whole transfer; 0: no cap
  long min_bytes_per_second = 1;     // slower than this for `timeout` seconds is a stalled read
};

struct AttemptRequest {
  std::string url;
  std::string referer;
  bool json_mode = true;  // JSON mode accepts gzip; image mode asks for no compression
  std::string cookie;     // the Cookie header's value; "" sends none
  std::string proxy_url;  // "" for direct connections (environment proxies never apply)
  long timeout = 30;      // seconds for each connection step and for a stalled read
  AbortCheck abort;       // checked before every chunk and while waiting on the network
  TransferLimits limits = {};
};

struct AttemptReply {
  long status = 0;  // of the last reply after redirects
  std::string content_encoding;
  std::optional<std::string> retry_after;  // absent when the header is missing or blank
  std::string error_body;  // the body of a reply outside 2xx; "" when it could not be read whole
};

// Bodies of 2xx replies go to `sink` chunk by chunk, undecoded; a sink that throws ends the
// transfer and the exception comes out of perform_attempt unchanged.
using BodySink = std::function<void(std::string_view)>;

// Sends one GET and returns the reply's status and headers whatever the status. Throws PixivError
// "已取消" when `abort` fires, MalformedRequest for an unusable URL or proxy scheme, and
// TransportFailure (with its reason text) when no complete reply arrived.
AttemptReply perform_attempt(const AttemptRequest& request, const BodySink& sink);

// The full header set of an attempt, in sending order; exposed for tests.
CurlSlist request_headers(const AttemptRequest& request);

}  // namespace nimbrel
