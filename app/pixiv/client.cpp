/*
 * Carries requests to pixiv through one loop, send(), which the JSON, image and proxy-test calls
 * all end in. Each attempt first passes admit(), which waits for the cooldown and the pacing
 * limiter. The outcome is then returned as a decoded body, reported to the cooldown as a rate
 * limit, retried after a backoff, or thrown as a typed error. The callers differ in the settings
 * and limits they hand to send() and in what they make of the body.
 */
#include "pixiv/client.hpp"

#include <algorithm>

#include "core/config.hpp"
#include "core/logger.hpp"
#include "core/text.hpp"
#include "core/values.hpp"
#include "pixiv/backoff.hpp"
#include "pixiv/client_call.hpp"
#include "pixiv/curl_handle.hpp"
#include "pixiv/errors.hpp"
#include "pixiv/form_encoding.hpp"
#include "pixiv/reply_body.hpp"
#include "pixiv/transport_errors.hpp"

namespace nimbrel {
namespace {

// For 401 and 403 the message depends on whether a cookie was sent, and the reply's own text is
// dropped. Other statuses use that text when there is one and otherwise a generic message, such as
// "HTTP 418".
[[noreturn]] void throw_http_error(long status, const std::string& text, const std::string& url,
                                   bool has_cookie) {
  if (status == 401 || status == 403) {
    throw AuthRequired(has_cookie ? "Pixiv 拒绝访问（Cookie 可能已失效或权限不足）"
                                  : "需要有效的 Pixiv 登录 Cookie 才能访问该内容",
                       static_cast<int>(status), url);
  }
  if (status == 404) throw NotFound(text.empty() ? "内容不存在或不可见" : text, 404, url);
  throw PixivError(text.empty() ? "HTTP " + std::to_string(status) : text, static_cast<int>(status), url,
                   status == 429 ? FailureReason::rate_limited : FailureReason::unknown);
}

// A URL that already holds a query is extended with "&", and empty parameters leave it untouched.
std::string with_query(std::string url, const Json& params) {
  std::string query = encode_params(params);
  if (query.empty()) return url;
  url += url.find('?') == std::string::npos ? '?' : '&';
  return url + query;
}

}  // namespace

// Uses status 429 even when no request was sent, so callers handle it like a real rate limit. The
// minimum of 1 keeps the message from announcing a wait of 0 seconds if the pause has just run
// out.
void throw_cooling_down(long long seconds, const std::string& url) {
  throw PixivError("Pixiv 限流冷却中，请 " + std::to_string(std::max(seconds, 1LL)) + " 秒后再试", 429, url,
                   FailureReason::rate_limited);
}

std::string referer_or_default(const std::string& referer) {
  return referer.empty() ? config().referer : referer;
}

// settings must not be null: the limiter takes its first interval from it here, so settings_ has
// to be initialised before limiter_. Without a cooldown of its own the client joins the shared
// one.
PixivClient::PixivClient(std::unique_ptr<const ClientSettingsSource> settings, Timing timing,
                         Cooldown* cooldown)
    : settings_(std::move(settings)),
      timing_(timing),
      cooldown_(cooldown != nullptr ? *cooldown : shared_cooldown()),
      limiter_(settings_->current().rate_limit, timing) {}

// A value without "=" is taken as a bare session id, so "abc" becomes "PHPSESSID=abc". One with
// "=" is sent as a full cookie string, and blank input stays empty.
std::string PixivClient::cookie_header(const std::string& cookie_setting) {
  std::string cookie = text::trim(cookie_setting);
  if (cookie.empty() || cookie.find('=') != std::string::npos) return cookie;
  return "PHPSESSID=" + cookie;
}

// Takes one snapshot per call, so its retries keep the same cookie, proxy and timeout if the
// settings change meanwhile. A proxy argument that is present but empty still overrides the
// configured one.
PixivClient::CallSettings PixivClient::read_settings(std::optional<int> retries,
                                                     const std::optional<std::string>& proxy) const {
  ClientSettings now = settings_->current();
  CallSettings call;
  call.retries = retries ? *retries : now.retries;
  call.timeout = now.timeout;
  call.proxy = proxy ? *proxy : std::move(now.proxy);
  call.cookie = cookie_header(now.cookie);
  return call;
}

// The interval is refreshed before each wait, so a changed rate limit takes effect without a new
// client.
void PixivClient::pace(const AbortCheck& abort, const std::string& url) {
  limiter_.set_interval(settings_->current().rate_limit);
  if (!limiter_.wait(abort)) throw PixivError("已取消", 0, url);
}

// Returns only a pass that is still current after the pacing wait; otherwise it starts over. A
// failed wait becomes a cooldown error for calls without an abort check and a cancellation for
// those with one.
Cooldown::Pass PixivClient::admit(const AbortCheck& abort, const std::string& url, bool paced) {
  for (;;) {
    // A request nothing can cancel serves a page that waits for its reply (browsing, a thumbnail):
    // while a pause runs it is answered with the cooldown at once instead of holding a request
    // thread for minutes; after the pause it waits only for the probe's answer (one request's
    // time), or is the probe itself. Tasks and the scheduler always bring a cancel, and wait the
    // cooldown out.
    std::optional<Cooldown::Pass> pass =
        cooldown_.wait(abort ? abort : [this] { return cooldown_.pausing(); });
    if (!pass && !abort) throw_cooling_down(cooldown_.remaining_seconds(), url);
    if (!pass) throw PixivError("已取消", 0, url);
    if (paced) pace(abort, url);
    // The pacing wait may outlast the opening: a cooldown that began meanwhile holds this request too.
    if (pass->current()) return std::move(*pass);
  }
}

std::string PixivClient::request(const std::string& url, const std::string& referer, bool json_mode,
                                 std::optional<int> retries, const AbortCheck& abort) {
  return send(url, referer, json_mode, read_settings(retries, std::nullopt), abort);
}

// tries counts retries, not attempts, so 2 allowed retries mean up to three attempts. Rate-limited
// replies go round the loop without raising it.
std::string PixivClient::send(const std::string& url, const std::string& referer, bool json_mode,
                              const CallSettings& call, const AbortCheck& abort, bool paced) {
  AttemptRequest attempt{
      url, referer_or_default(referer), json_mode, call.cookie, call.proxy, call.timeout, abort, call.limits};
  for (int tries = 0;;) {
    if (aborted(abort)) throw PixivError("已取消", 0, url);
    Cooldown::Pass pass = admit(abort, url, paced);

    // Fresh for each attempt, so bytes received before a broken transfer cannot end up in front of
    // the next reply.
    std::string body;
    AttemptReply reply;
    try {
      reply = perform_attempt(attempt, [&body](std::string_view chunk) { body.append(chunk); });
    } catch (const MalformedRequest& e) {
      // Not retried, because the next attempt would send the same request.
      throw PixivError(e.what(), 0, url);
    } catch (const TransportFailure& e) {
      // A cancelled call skips the log line and the sleep. The pass is told nothing here, since a
      // transport failure does not show whether the limit still holds.
      if (tries < call.retries && !aborted(abort)) {
        ++tries;
        const double delay = backoff_delay(tries, std::nullopt);
        logger().warning("请求失败（{}），{:.1f} 秒后第 {} 次重试：{}", e.what(), delay, tries, url);
        sleep_unless_aborted(timing_, delay, abort);
        continue;
      }
      throw PixivError(std::string("网络请求失败：") + e.what(), 0, url, e.reason());
    }

    if (reply.status >= 200 && reply.status <= 299) {
      // Reported before decoding, so the cooldown learns of the answer even if the body cannot be
      // decoded.
      pass.answered();
      return decode_body(std::move(body), reply.content_encoding);
    }

    // The body is decoded before the reply is classified, because a rate limit can be recognised
    // by its text under another status.
    const std::string text = error_text(decode_body(std::move(reply.error_body), reply.content_encoding));
    if (is_rate_limit(reply.status, text)) {
      pass.rate_limited(reply.retry_after);
      // A call without an abort check fails at once. The others go back to admit(), which waits
      // the cooldown out.
      if (!abort) throw_cooling_down(cooldown_.remaining_seconds(), url);
      continue;
    }
    // Any other status also shows that the limit is not in force, and it is reported before the
    // backoff sleep below.
    pass.answered();
    if (is_retryable_status(reply.status) && tries < call.retries) {
      ++tries;
      const double delay = backoff_delay(tries, reply.retry_after);
      logger().warning("请求返回 HTTP {}，{:.1f} 秒后第 {} 次重试：{}", reply.status, delay, tries, url);
      sleep_unless_aborted(timing_, delay, abort);
      continue;
    }
    throw_http_error(reply.status, text, url, !call.cookie.empty());
  }
}

// A path starting with "http" is used as a full URL; anything else is appended to the configured
// pixiv address.
Json PixivClient::fetch_json(const std::string& path, const Json& params, const std::string& referer,
                             const AbortCheck& abort, const std::optional<std::string>& proxy,
                             std::optional<int> retries) {
  const std::string base = path.starts_with("http") ? path : config().pixiv + path;
  const std::string url = with_query(base, params);
  const std::string body = send(url, referer, true, read_settings(retries, proxy), abort);
  // Invalid UTF-8 is treated like a failed parse, so both end in the same error.
  Json reply = text::is_valid_utf8(body) ? parse_json(body) : Json(Json::value_t::discarded);
  if (reply.is_discarded()) throw PixivError("Pixiv 返回了非 JSON 数据", 0, url);
  if (reply.is_object()) {
    auto error = reply.find("error");
    // A successful HTTP status can still carry a failure in the body. An error field that is false
    // counts as success, and the reply is then returned whole.
    if (error != reply.end() && truthy(*error)) {
      auto message = reply.find("message");
      bool has_message = message != reply.end() && truthy(*message);
      throw PixivError(has_message ? as_text(*message) : "Pixiv 接口错误", 0, url);
    }
  }
  return reply;
}

Json PixivClient::get_json(const std::string& path, const Json& params, const std::string& referer,
                           const AbortCheck& abort) {
  return fetch_json(path, params, referer, abort, std::nullopt);
}

// The ttl belongs to the lookup, so callers may ask for different freshness under the same key. A
// failed fetch throws before the store and leaves nothing cached.
Json PixivClient::cached_json(const std::string& path, const Json& params, double ttl,
                              const AbortCheck& abort) {
  const std::string key = path + "?" + encode_params(params);
  if (auto hit = cache_.lookup(key, ttl, timing_.now())) return std::move(*hit);
  // Taken before the request, so the time the reply needs counts towards the entry's age.
  const double fetched_at = timing_.now();
  Json reply = get_json(path, params, {}, abort);
  cache_.store(key, reply, fetched_at);
  return reply;
}

// Thumbnails and covers from the image hosts, held in memory whole. The image host never
// redirects: a redirect could lead to any host or to plain http (the thumbnail proxy checks only
// the first URL), so it is an error. Size and time are bounded, so a huge or trickling reply
// cannot hold a request thread and its memory.
PixivClient::CallSettings PixivClient::image_call(CallSettings call) {
  call.limits.follow_redirects = false;
  call.limits.max_body_bytes = kMaxImageBytes;
  // Twice the configured timeout, which is first raised to at least 1: a timeout of 15 allows 30
  // seconds, and 0 allows 2.
  call.limits.max_seconds = std::max<long>(call.timeout, 1) * 2;
  call.limits.min_bytes_per_second = 1024;
  return call;
}

std::string PixivClient::fetch_image(const std::string& url, const std::string& referer,
                                     const AbortCheck& abort) {
  return send(url, referer, false, image_call(read_settings(std::nullopt, std::nullopt)), abort);
}

// Skips only the pacing. The cooldown still applies, and with no abort check a running pause
// raises its error at once.
std::string PixivClient::fetch_image_unpaced(const std::string& url, const std::string& referer) {
  return send(url, referer, false, image_call(read_settings(std::nullopt, std::nullopt)), {}, false);
}

// A blank proxy argument tests the configured proxy. Failures are not thrown but reported in the
// result, whose error and reason entries appear only when there is something to say.
Json PixivClient::test_proxy(const std::optional<std::string>& proxy_url) {
  const double started = timing_.now();
  const std::string proxy =
      proxy_url && !text::trim(*proxy_url).empty() ? text::trim(*proxy_url) : settings_->current().proxy;
  std::optional<std::string> error;
  FailureReason reason = FailureReason::unknown;
  try {
    // No retries, so the elapsed time covers a single attempt, including any pacing wait before
    // it.
    fetch_json("/ajax/user/self", Json{{"lang", "zh"}}, {}, {}, proxy, 0);
  } catch (const PixivError& e) {
    error = e.what();
    reason = e.reason();
  } catch (const std::exception& e) {
    error = e.what();
  }
  Json result = Json::object();
  result["ok"] = !error.has_value();
  result["elapsed_ms"] = static_cast<long long>((timing_.now() - started) * 1000);
  result["proxy"] = proxy.empty() ? std::string("直连") : proxy;
  if (error) result["error"] = *error;
  if (const std::string code = reason_code(reason); !code.empty()) result["reason"] = code;
  return result;
}

}  // namespace nimbrel
