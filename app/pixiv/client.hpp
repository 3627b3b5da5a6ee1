#pragma once
// Everything the server asks of pixiv goes through a PixivClient: GET requests with the session
// cookie and browser-like headers, optionally through an HTTP or SOCKS5 proxy, paced by the
// client's own limiter, retried with backoff on passing failures, and failing only with the pixiv
// error kinds of pixiv/errors.hpp. A rate limit is waited out by every client together
// (pixiv/cooldown.hpp) and never spends a retry.
//
// Thread safety: one client serves many threads at once (the App's client all request threads, a
// task run's client its download threads). Its settings source is asked at every call, so a saved
// change applies to the next request.
#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>

#include "core/json.hpp"
#include "pixiv/client_settings.hpp"
#include "pixiv/cooldown.hpp"
#include "pixiv/rate_limiter.hpp"
#include "pixiv/response_cache.hpp"
#include "pixiv/timing.hpp"

namespace nimbrel {

class PixivClient {
 public:
  // `timing` drives pacing, backoff and the cache's ages; tests pass a fake one. Every client
  // waits out rate limits in `cooldown`, by default the server's one gate (shared_cooldown()).
  explicit PixivClient(std::unique_ptr<const ClientSettingsSource> settings, Timing timing = Timing::steady(),
                       Cooldown* cooldown = nullptr);

  // The settings the next call will use.
  ClientSettings current_settings() const { return settings_->current(); }

  // An empty referer means the web origin followed by "/"; `retries` defaults to the setting.
  // Returns the whole body, gzip decoded. 401/403 throw AuthRequired, 404 NotFound, the rest
  // PixivError; nothing is retried after a cancellation.
  std::string request(const std::string& url, const std::string& referer = {}, bool json_mode = true,
                      std::optional<int> retries = std::nullopt, const AbortCheck& abort = {});

  // `path` is a path on the web origin or a full URL. `params`: see encode_params. Fails on a
  // reply that is not JSON or whose envelope says error; otherwise returns the whole reply.
  Json get_json(const std::string& path, const Json& params = nullptr, const std::string& referer = {},
                const AbortCheck& abort = {});

  // get_json through the response cache, keyed by path and parameters; errors are not cached.
  Json cached_json(const std::string& path, const Json& params = nullptr, double ttl = 60,
                   const AbortCheck& abort = {});

  // An image held in memory (thumbnails, covers): no redirects, at most kMaxImageBytes, and a
  // bounded time; failures are PixivError.
  static constexpr std::uint64_t kMaxImageBytes = 32ull << 20;
  std::string fetch_image(const std::string& url, const std::string& referer = {},
                          const AbortCheck& abort = {});

  // fetch_image without waiting for the limiter: the thumbnail proxy's image fetches are bounded
  // by a concurrency limit of their own (ThumbCache), and a grid of 48 thumbnails must not
  // queue behind the API pacing of one request a second. Retries and backoff are as for request.
  std::string fetch_image_unpaced(const std::string& url, const std::string& referer = {});

  // Streams the body into a ".part-" file beside `dest`, forces it to disk and renames it over
  // `dest`; returns the bytes written. A failure leaves `dest` as it was and no temporary file.
  // Retries even when the retries setting is 0 (then 3 times): a download is worth another try.
  std::uint64_t save_url(const std::string& url, const std::filesystem::path& dest,
                         const std::string& referer = {}, const AbortCheck& abort = {});

  // The login check's request through `proxy_url` (this call only; nothing is saved) or, when
  // none, the settings' proxy, tried once: a test answers at once what it found, and the user
  // tests again. Never throws: {ok, elapsed_ms, proxy, error?, reason?}.
  Json test_proxy(const std::optional<std::string>& proxy_url = std::nullopt);

  // The Cookie header for a cookie setting: a full cookie string ("a=b; c=d") as it is, a bare
  // value as the session id, nothing for an empty setting.
  static std::string cookie_header(const std::string& cookie_setting);

 private:
  struct CallSettings;
  CallSettings read_settings(std::optional<int> retries, const std::optional<std::string>& proxy) const;
  // The limits of an image fetch (no redirects, size and time bounds), paced or not.
  static CallSettings image_call(CallSettings call);
  void pace(const AbortCheck& abort, const std::string& url);
  // Waits for the cooldown gate and then for the limiter (when paced); throws "已取消" when
  // cancelled or when the server stops.
  Cooldown::Pass admit(const AbortCheck& abort, const std::string& url, bool paced);
  std::string send(const std::string& url, const std::string& referer, bool json_mode,
                   const CallSettings& call, const AbortCheck& abort, bool paced = true);
  Json fetch_json(const std::string& path, const Json& params, const std::string& referer,
                  const AbortCheck& abort, const std::optional<std::string>& proxy,
                  std::optional<int> retries = std::nullopt);

  const std::unique_ptr<const ClientSettingsSource> settings_;
  const Timing timing_;
  Cooldown& cooldown_;
  RateLimiter limiter_;
  ResponseCache cache_;
};

}  // namespace nimbrel
