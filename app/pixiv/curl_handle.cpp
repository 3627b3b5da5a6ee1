#include "pixiv/curl_handle.hpp"

#include <cstdlib>
#include <exception>
#include <mutex>

#include "core/text.hpp"
#include "pixiv/errors.hpp"
#include "pixiv/failure_reason.hpp"
#include "pixiv/proxy_url.hpp"
#include "pixiv/socks5.hpp"
#include "pixiv/transport_errors.hpp"
#include "platform/tls_trust.hpp"

namespace nimbrel {
namespace {

constexpr const char* kUserAgent =
    "Mozilla/5.0 (Windows NT 10.0; Win64; x64) AppleWebKit/537.36 (KHTML, like Gecko) Chrome/131.0.0.0 "
    "Safari/537.36";
constexpr const char* kAcceptLanguage = "zh-CN,zh;q=0.9,en;q=0.8,ja;q=0.7";
constexpr const char* kAcceptJson = "application/json, text/plain, */*";
constexpr const char* kAcceptImage = "image/avif,image/webp,image/apng,image/*,*/*;q=0.8";
// Error pages only matter for their first lines; a runaway one must not fill memory.
constexpr std::size_t kMaxErrorBody = 4 * 1024 * 1024;

void init_curl_once() {
  static std::once_flag once;
  std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
}

// What the callbacks of one transfer share; lives on perform_attempt's stack.
struct Transfer {
  CURL* handle = nullptr;
  const AttemptRequest* request = nullptr;
  const BodySink* sink = nullptr;
  AttemptReply reply;
  bool cancelled = false;
  bool error_body_cut = false;
  bool too_large = false;
  std::uint64_t received = 0;
  std::exception_ptr sink_error;
  std::string socks_error;  // why the tunnel failed; curl only knows "could not connect"
  FailureReason socks_reason = FailureReason::unknown;
};

long response_code(CURL* handle) {
  long status = 0;
  curl_easy_getinfo(handle, CURLINFO_RESPONSE_CODE, &status);
  return status;
}

size_t on_header(char* data, size_t size, size_t count, void* userp) {
  auto& t = *static_cast<Transfer*>(userp);
  std::string_view line(data, size * count);
  if (line.starts_with("HTTP/")) {
    // A new reply begins (after a redirect): only the last one's headers count.
    t.reply.content_encoding.clear();
    t.reply.retry_after.reset();
    return size * count;
  }
  auto colon = line.find(':');
  if (colon == std::string_view::npos) return size * count;
  std::string name = text::ascii_lower(line.substr(0, colon));
  std::string value = text::trim(line.substr(colon + 1));
  if (name == "content-encoding") {
    t.reply.content_encoding = value;
  } else if (name == "retry-after" && !value.empty()) {
    t.reply.retry_after = value;
  }
  return size * count;
}

size_t on_body(char* data, size_t size, size_t count, void* userp) {
  auto& t = *static_cast<Transfer*>(userp);
  const size_t bytes = size * count;
  if (aborted(t.request->abort)) {
    t.cancelled = true;
    return CURL_WRITEFUNC_ERROR;
  }
  const long status = response_code(t.handle);
  if (status < 200 || status > 299) {
    if (t.reply.error_body.size() + bytes <= kMaxErrorBody) {
      t.reply.error_body.append(data, bytes);
    } else {
      t.error_body_cut = true;
    }
    return bytes;
  }
  const std::uint64_t cap = t.request->limits.max_body_bytes;
  t.received += bytes;
  if (cap > 0 && t.received > cap) {
    t.too_large = true;
    return CURL_WRITEFUNC_ERROR;
  }
  try {
    (*t.sink)(std::string_view(data, bytes));
  } catch (...) {
    t.sink_error = std::current_exception();
    return CURL_WRITEFUNC_ERROR;
  }
  return bytes;
}

int on_progress(void* userp, curl_off_t, curl_off_t, curl_off_t, curl_off_t) {
  auto& t = *static_cast<Transfer*>(userp);
  if (aborted(t.request->abort)) {
    t.cancelled = true;
    return 1;
  }
  return 0;
}

// The host and port curl is about to connect to: the request's own, or a redirect's.
bool current_target(CURL* handle, std::string& host, int& port) {
  char* url = nullptr;
  curl_easy_getinfo(handle, CURLINFO_EFFECTIVE_URL, &url);
  if (url == nullptr) return false;
  CURLU* parts = curl_url();
  bool ok = false;
  if (curl_url_set(parts, CURLUPART_URL, url, 0) == CURLUE_OK) {
    char* h = nullptr;
    char* p = nullptr;
    if (curl_url_get(parts, CURLUPART_HOST, &h, 0) == CURLUE_OK &&
        curl_url_get(parts, CURLUPART_PORT, &p, CURLU_DEFAULT_PORT) == CURLUE_OK) {
      host = h;
      if (host.size() > 2 && host.front() == '[' && host.back() == ']')
        host = host.substr(1, host.size() - 2);
      port = std::atoi(p);
      ok = true;
    }
    curl_free(h);
    curl_free(p);
  }
  curl_url_cleanup(parts);
  return ok;
}

// Opens the SOCKS5 tunnel in place of curl's own socket; the address curl resolved is a
// placeholder and ignored, since the proxy resolves the target's name.
curl_socket_t open_tunnel(void* userp, curlsocktype, curl_sockaddr*) {
  auto& t = *static_cast<Transfer*>(userp);
  std::string host;
  int port = 0;
  if (!current_target(t.handle, host, port)) {
    t.socks_error = "无法确定连接目标";
    return CURL_SOCKET_BAD;
  }
  try {
    return static_cast<curl_socket_t>(
        socks5_connect(t.request->proxy_url, host, port, static_cast<double>(t.request->timeout)));
  } catch (const TransportFailure& e) {
    t.socks_error = e.what();
    t.socks_reason = e.reason();
    return CURL_SOCKET_BAD;
  } catch (const std::exception& e) {
    t.socks_error = e.what();
    t.socks_reason = FailureReason::proxy_failed;
    return CURL_SOCKET_BAD;
  }
}

int tunnel_is_connected(void*, curl_socket_t, curlsocktype) { return CURL_SOCKOPT_ALREADY_CONNECTED; }

// TLS sessions are shared by every attempt of the process, so a new connection to a host seen
// before resumes its session instead of a full handshake (measured: 600 image downloads in 2.4 s
// instead of 4.0 s with curl's own tool). Connections themselves are still never reused, and the
// DNS cache is not shared: SOCKS attempts plant placeholder addresses in theirs.
CURLSH* tls_session_share() {
  static std::mutex locks[CURL_LOCK_DATA_LAST];
  static CURLSH* share = [] {
    CURLSH* sh = curl_share_init();
    curl_share_setopt(
        sh, CURLSHOPT_LOCKFUNC,
        +[](CURL*, curl_lock_data data, curl_lock_access, void*) { locks[data].lock(); });
    curl_share_setopt(
        sh, CURLSHOPT_UNLOCKFUNC, +[](CURL*, curl_lock_data data, void*) { locks[data].unlock(); });
    curl_share_setopt(sh, CURLSHOPT_SHARE, CURL_LOCK_DATA_SSL_SESSION);
    return sh;
  }();
  return share;
}

// What curl knows about where the failed transfer broke.
TransferFailure failure_of(CURL* h, CURLcode code, const AttemptRequest& request) {
  TransferFailure f;
  f.code = code;
  f.proxied = !request.proxy_url.empty();
  curl_easy_getinfo(h, CURLINFO_HTTP_CONNECTCODE, &f.connect_code);
  curl_easy_getinfo(h, CURLINFO_OS_ERRNO, &f.os_error);
  curl_off_t pretransfer = 0;
  curl_easy_getinfo(h, CURLINFO_PRETRANSFER_TIME_T, &pretransfer);
  f.request_sent = pretransfer > 0;
  return f;
}

std::string placeholder_resolve(long port) { return "*:" + std::to_string(port) + ":127.0.0.1"; }

// Every option of one attempt. `headers`, `resolve` and `trust` must outlive the transfer.
void configure(CURL* h, Transfer& t, const curl_slist* headers, CurlSlist& resolve,
               const TrustedCertificates& trust, char* error_buffer) {
  const AttemptRequest& r = *t.request;
  curl_easy_setopt(h, CURLOPT_URL, r.url.c_str());
  curl_easy_setopt(h, CURLOPT_HTTPGET, 1L);
  curl_easy_setopt(h, CURLOPT_HTTPHEADER, headers);
  curl_easy_setopt(h, CURLOPT_ERRORBUFFER, error_buffer);
  curl_easy_setopt(h, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(h, CURLOPT_PROTOCOLS_STR, "http,https");
  curl_easy_setopt(h, CURLOPT_REDIR_PROTOCOLS_STR, "http,https");
  curl_easy_setopt(h, CURLOPT_FOLLOWLOCATION, r.limits.follow_redirects ? 1L : 0L);
  curl_easy_setopt(h, CURLOPT_MAXREDIRS, 10L);
  curl_easy_setopt(h, CURLOPT_HTTP_VERSION, CURL_HTTP_VERSION_1_1);
  curl_easy_setopt(h, CURLOPT_FORBID_REUSE, 1L);
  curl_easy_setopt(h, CURLOPT_SHARE, tls_session_share());
  // We decode gzip ourselves: curl would reject a mislabelled body, which we pass on as it came.
  curl_easy_setopt(h, CURLOPT_HTTP_CONTENT_DECODING, 0L);
  curl_easy_setopt(h, CURLOPT_BUFFERSIZE, kChunkBytes);

  // A per-step limit, not a cap on the whole transfer: large downloads may take long while they
  // keep moving.
  curl_easy_setopt(h, CURLOPT_CONNECTTIMEOUT, r.timeout);
  curl_easy_setopt(h, CURLOPT_LOW_SPEED_LIMIT, r.limits.min_bytes_per_second);
  curl_easy_setopt(h, CURLOPT_LOW_SPEED_TIME, r.timeout);
  if (r.limits.max_seconds > 0) curl_easy_setopt(h, CURLOPT_TIMEOUT, r.limits.max_seconds);

  trust.apply(h);
  curl_easy_setopt(h, CURLOPT_SSL_VERIFYPEER, 1L);
  curl_easy_setopt(h, CURLOPT_SSL_VERIFYHOST, 2L);

  curl_easy_setopt(h, CURLOPT_HEADERFUNCTION, on_header);
  curl_easy_setopt(h, CURLOPT_HEADERDATA, &t);
  curl_easy_setopt(h, CURLOPT_WRITEFUNCTION, on_body);
  curl_easy_setopt(h, CURLOPT_WRITEDATA, &t);
  curl_easy_setopt(h, CURLOPT_XFERINFOFUNCTION, on_progress);
  curl_easy_setopt(h, CURLOPT_XFERINFODATA, &t);
  curl_easy_setopt(h, CURLOPT_NOPROGRESS, 0L);

  // An empty proxy turns off curl's own reading of http_proxy and friends: environment proxies
  // reach us only through the settings.
  curl_easy_setopt(h, CURLOPT_PROXY, "");
  if (r.proxy_url.empty()) return;
  const ProxyAddress proxy = parse_proxy_url(r.proxy_url);
  if (proxy.scheme == "http" || proxy.scheme == "https") {
    // Either scheme names a plain HTTP proxy; https targets go through it with CONNECT.
    const bool v6 = proxy.host.find(':') != std::string::npos;
    const int port = proxy.port ? proxy.port : (proxy.scheme == "https" ? 443 : 80);
    const std::string address =
        "http://" + (v6 ? "[" + proxy.host + "]" : proxy.host) + ":" + std::to_string(port);
    curl_easy_setopt(h, CURLOPT_PROXY, address.c_str());
    curl_easy_setopt(h, CURLOPT_PROXYTYPE, CURLPROXY_HTTP);
    curl_easy_setopt(h, CURLOPT_SUPPRESS_CONNECT_HEADERS, 1L);
    if (proxy.username) {
      curl_easy_setopt(h, CURLOPT_PROXYAUTH, CURLAUTH_BASIC);
      curl_easy_setopt(h, CURLOPT_PROXYUSERNAME, proxy.username->c_str());
      curl_easy_setopt(h, CURLOPT_PROXYPASSWORD, proxy.password.value_or("").c_str());
    }
  } else if (proxy.scheme == "socks5" || proxy.scheme == "socks5h") {
    curl_easy_setopt(h, CURLOPT_OPENSOCKETFUNCTION, open_tunnel);
    curl_easy_setopt(h, CURLOPT_OPENSOCKETDATA, &t);
    curl_easy_setopt(h, CURLOPT_SOCKOPTFUNCTION, tunnel_is_connected);
    // Any name resolves to a placeholder, so no target (redirects included) is looked up locally.
    long url_port = 0;
    {
      CURLU* parts = curl_url();
      char* p = nullptr;
      if (curl_url_set(parts, CURLUPART_URL, r.url.c_str(), 0) == CURLUE_OK &&
          curl_url_get(parts, CURLUPART_PORT, &p, CURLU_DEFAULT_PORT) == CURLUE_OK) {
        url_port = std::atol(p);
      }
      curl_free(p);
      curl_url_cleanup(parts);
    }
    for (long port : {80L, 443L, url_port}) {
      if (port <= 0) continue;
      curl_slist* grown = curl_slist_append(resolve.get(), placeholder_resolve(port).c_str());
      if (grown != nullptr) {
        (void)resolve.release();
        resolve.reset(grown);
      }
    }
    curl_easy_setopt(h, CURLOPT_RESOLVE, resolve.get());
  } else {
    throw MalformedRequest("不支持的代理协议：" + proxy.scheme);
  }
}

}  // namespace

CurlSlist request_headers(const AttemptRequest& request) {
  CurlSlist list;
  auto add = [&list](const std::string& line) {
    curl_slist* grown = curl_slist_append(list.get(), line.c_str());
    if (grown == nullptr) throw std::bad_alloc();
    (void)list.release();
    list.reset(grown);
  };
  add(std::string("User-Agent: ") + kUserAgent);
  add("Referer: " + request.referer);
  add(std::string("Accept-Language: ") + kAcceptLanguage);
  if (request.json_mode) add("Accept-Encoding: gzip");
  add(std::string("Accept: ") + (request.json_mode ? kAcceptJson : kAcceptImage));
  if (!request.cookie.empty()) add("Cookie: " + request.cookie);
  // No attempt reuses its connection; saying so lets the server close its side at once instead
  // of holding the socket open for a next request that never comes.
  add("Connection: close");
  return list;
}

AttemptReply perform_attempt(const AttemptRequest& request, const BodySink& sink) {
  init_curl_once();
  CurlEasy handle(curl_easy_init());
  if (!handle) throw TransportFailure("无法创建网络连接");
  Transfer t;
  t.handle = handle.get();
  t.request = &request;
  t.sink = &sink;
  CurlSlist headers = request_headers(request);
  CurlSlist resolve;
  const TrustedCertificates trust;
  char error_buffer[CURL_ERROR_SIZE] = {};
  configure(handle.get(), t, headers.get(), resolve, trust, error_buffer);

  const CURLcode code = curl_easy_perform(handle.get());
  if (t.cancelled) throw PixivError("已取消", 0, request.url);
  if (t.too_large) {
    throw PixivError("内容过大（超过 " + std::to_string(request.limits.max_body_bytes >> 20) + " MB）", 0,
                     request.url);
  }
  if (t.sink_error) std::rethrow_exception(t.sink_error);
  t.reply.status = response_code(handle.get());
  if (code == CURLE_OK) {
    if (t.error_body_cut) t.reply.error_body.clear();
    return std::move(t.reply);
  }

  std::string reason = !t.socks_error.empty()    ? t.socks_error
                       : error_buffer[0] != '\0' ? std::string(error_buffer)
                                                 : std::string(curl_easy_strerror(code));
  if (code == CURLE_URL_MALFORMAT || code == CURLE_UNSUPPORTED_PROTOCOL) throw MalformedRequest(reason);
  if (t.reply.status != 0 && (t.reply.status < 200 || t.reply.status > 299)) {
    // The error reply arrived but its body did not: judge it by its status alone.
    t.reply.error_body.clear();
    return std::move(t.reply);
  }
  if (!t.socks_error.empty()) throw TransportFailure(reason, t.socks_reason);
  throw TransportFailure(reason, classify_failure(failure_of(handle.get(), code, request)));
}

}  // namespace nimbrel
