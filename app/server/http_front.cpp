#include "server/http_front.hpp"

#include <algorithm>
#include <cctype>
#include <ctime>
#include <optional>

#include "core/config.hpp"
#include "core/logger.hpp"
#include "core/text.hpp"
#include "platform/local_time.hpp"
#include "platform/sockets.hpp"
#include "server/access_api.hpp"
#include "server/cross_site.hpp"
#include "server/files.hpp"
#include "server/request_framing.hpp"
#include "server/routes.hpp"

namespace nimbrel {
namespace {

// The Date header changes once a second; format it once per second per thread.
const std::string& http_date() {
  thread_local std::time_t cached_at = 0;
  thread_local std::string cached;
  std::time_t now = std::time(nullptr);
  if (now != cached_at) {
    const std::tm tm = utc_time(now);
    char buf[64];
    std::size_t n = std::strftime(buf, sizeof buf, "%a, %d %b %Y %H:%M:%S GMT", &tm);
    cached.assign(buf, n);
    cached_at = now;
  }
  return cached;
}

// How long an idle connection is kept, and (for httplib) requests per connection: a browser keeps
// one connection busy for many requests, and a low count would cost a reconnect every few polls.
constexpr int kKeepAliveSeconds = 30;
constexpr int kKeepAliveMax = 1000000;

// The reason phrases of the statuses the quick lane sends; it leaves any other to httplib.
const char* reason_phrase(int status) {
  switch (status) {
    case 200:
      return "OK";
    case 304:
      return "Not Modified";
    case 401:
      return "Unauthorized";
    case 403:
      return "Forbidden";
    case 404:
      return "Not Found";
    case 500:
      return "Internal Server Error";
    default:
      return nullptr;
  }
}

bool less_ignoring_case(const std::string& a, const std::string& b) {
  return std::lexicographical_compare(
      a.begin(), a.end(), b.begin(), b.end(),
      [](unsigned char x, unsigned char y) { return std::tolower(x) < std::tolower(y); });
}

// The headers of a reply besides its body's type and length, the same whichever lane sends it.
std::vector<std::pair<std::string, std::string>> reply_headers(const Reply& reply) {
  std::vector<std::pair<std::string, std::string>> out;
  out.emplace_back("Date", http_date());
  std::string cache = reply.cache_control;
  if (cache.empty()) {
    cache = reply.content_type.starts_with("application/json") ? "no-store" : "public, max-age=3600";
  }
  out.emplace_back("Cache-Control", std::move(cache));
  if (reply.close) out.emplace_back("Connection", "close");
  if (!reply.etag.empty()) out.emplace_back("ETag", reply.etag);
  if (!reply.content_range.empty()) out.emplace_back("Content-Range", reply.content_range);
  for (const auto& header : reply.headers) out.push_back(header);
  if (reply.file) out.emplace_back("Accept-Ranges", "bytes");
  return out;
}

Reply plain_reply(int status, const std::string& body) {
  Reply r;
  r.status = status;
  r.content_type = "text/plain";
  r.body = body;
  return r;
}

}  // namespace

HttpFront::HttpFront(Services& services)
    : services_(services), server_header_("Nimbrel/" + config().version) {
  server_.set_keep_alive_max_count(kKeepAliveMax);
  server_.set_keep_alive_timeout(kKeepAliveSeconds);
  server_.set_tcp_nodelay(true);
  // Also on the replies httplib writes by itself (malformed requests).
  server_.set_default_headers({{"Server", server_header_}});
  // Address reuse only: httplib's default also sets SO_REUSEPORT, which lets a second server bind
  // the same port and silently share its connections instead of failing to start.
  server_.set_socket_options([](socket_t sock) { allow_address_reuse(static_cast<native_socket>(sock)); });
  server_.set_quick_lane(
      [this](const PlainGet& get, const std::string& remote) { return quick(get, remote); });

  // Methods that carry no body are answered before httplib routes anything, which also keeps
  // httplib from answering HEAD through the GET handlers.
  server_.set_pre_routing_handler([this](const httplib::Request& raw, httplib::Response& res) {
    const BodyLength length = content_length(raw);
    Listener::head_received(length.kind == BodyLength::Kind::Bytes ? length.bytes : 0);
    const auto& m = raw.method;
    if (m == "POST" || m == "PUT" || m == "DELETE") return httplib::Server::HandlerResponse::Unhandled;
    if (m == "GET" || m == "OPTIONS") {
      handle(raw, res, nullptr);
    } else {
      Reply refusal = plain_reply(501, "Not Implemented");
      refusal.close = announces_body(raw, length);
      write(refusal, res);
    }
    return httplib::Server::HandlerResponse::Handled;
  });
  auto with_body = [this](const httplib::Request& raw, httplib::Response& res,
                          const httplib::ContentReader& reader) { handle(raw, res, &reader); };
  auto without_body = [this](const httplib::Request& raw, httplib::Response& res) {
    handle(raw, res, nullptr);
  };
  server_.Post(".*", with_body).Put(".*", with_body).Delete(".*", with_body);
  server_.Post(".*", without_body).Put(".*", without_body).Delete(".*", without_body);

  // httplib calls its logger once the reply has been written: the moment to end a connection whose
  // reply asked for it (a body left unread must never be parsed as the next request).
  server_.set_logger([](const httplib::Request& raw, const httplib::Response& res) {
    if (res.get_header_value("Connection") == "close") Listener::close_after_reply();
    auto& log = logger();
    if (!log.enabled(LogLevel::Debug)) return;
    log.debug("{} - \"{} {} {}\" {} {}", raw.remote_addr, raw.method, raw.target, raw.version, res.status,
              res.body.size());
  });
}

bool HttpFront::bind(const std::string& host, int port) {
  loopback_ = is_loopback_host(host);
  if (!server_.bind_to_port(host, port)) return false;
  // httplib listens with a backlog of 5; a browser opening a page starts more connections than
  // that at once, and the overflow waits a whole SYN retry.
  listen_with_full_backlog(static_cast<native_socket>(server_.listening_socket()));
  return true;
}

void HttpFront::serve() { server_.listen_after_bind(); }

void HttpFront::stop() { server_.stop_accepting(); }

void HttpFront::handle(const httplib::Request& raw, httplib::Response& res,
                       const httplib::ContentReader* reader) {
  // Ranges are ours to answer (only the file endpoint does): httplib would otherwise slice every
  // reply for a Range header. The request object is not const where httplib owns it, so taking
  // its parsed ranges here is well-defined.
  std::vector<RangeSpec> ranges;
  for (const auto& [first, last] : raw.ranges) ranges.push_back({first, last});
  const_cast<httplib::Request&>(raw).ranges.clear();
  Request req = prepared(raw.target, raw.remote_addr, raw.get_header_value("If-None-Match"),
                         raw.get_header_value("Cookie"));
  req.method = raw.method;
  const auto qmark = raw.target.find('?');
  const BodyLength length = content_length(raw);
  bool body_consumed = false;
  // The cross-site checks come first: a foreign request is refused whatever its body holds.
  std::optional<Reply> refusal = gate(raw.get_header_value("Origin"), raw.get_header_value("Host"), req);
  if (!refusal && length.kind == BodyLength::Kind::Invalid) {
    refusal = error_json("请求体长度无效", 400);
  } else if (!refusal && (req.method == "POST" || req.method == "PUT" || req.method == "DELETE")) {
    refusal = read_json_body(length, reader, req, body_consumed);
  }
  if (!refusal && qmark != std::string::npos) {
    req.query = parse_query(std::string_view(raw.target).substr(qmark + 1));
  }
  Reply reply = refusal ? std::move(*refusal) : respond(req);
  apply_byte_range(reply, ranges);
  // A body left unread (or read only in part) must not be taken for the next request.
  if (!body_consumed && announces_body(raw, length)) reply.close = true;
  write(reply, res);
}

Request HttpFront::prepared(std::string_view target, std::string remote, std::string if_none_match,
                            std::string cookie) const {
  Request req;
  req.method = "GET";
  req.target = std::string(target);
  req.remote = std::move(remote);
  req.if_none_match = std::move(if_none_match);
  req.cookie = std::move(cookie);
  req.path = percent_decode(target.substr(0, target.find('?')), false);
  return req;
}

std::optional<Reply> HttpFront::gate(const std::string& origin, const std::string& host, const Request& req) {
  if (auto reason = cross_site_refusal(origin, host, loopback_, req.path.starts_with("/api/"))) {
    return error_json(*reason, 403);
  }
  return access_refusal(services_.access, req);
}

std::optional<std::string> HttpFront::quick(const PlainGet& get, const std::string& remote) {
  Request req = prepared(get.target, remote, std::string(get.if_none_match), std::string(get.cookie));
  std::optional<Reply> reply = gate(std::string(get.origin), std::string(get.host), req);
  if (!reply) {
    if (const auto qmark = get.target.find('?'); qmark != std::string_view::npos) {
      req.query = parse_query(get.target.substr(qmark + 1));
    }
    reply = req.path.starts_with("/api/") ? dispatch_quick(services_, req)
                                          : serve_static(config().web_dir, req.path);
  }
  const char* reason = reply ? reason_phrase(reply->status) : nullptr;
  if (reason == nullptr || reply->close || reply->file) return std::nullopt;
  auto headers = reply_headers(*reply);
  headers.emplace_back("Content-Type", reply->content_type);
  headers.emplace_back("Content-Length", std::to_string(reply->body.size()));
  static const std::string keep_alive =
      "timeout=" + std::to_string(kKeepAliveSeconds) + ", max=" + std::to_string(kKeepAliveMax);
  headers.emplace_back("Keep-Alive", keep_alive);
  headers.emplace_back("Server", server_header_);
  // In httplib's order, so that a reply reads the same whichever lane sent it.
  std::stable_sort(headers.begin(), headers.end(),
                   [](const auto& a, const auto& b) { return less_ignoring_case(a.first, b.first); });
  std::string out = "HTTP/1.1 " + std::to_string(reply->status) + " " + reason + "\r\n";
  for (const auto& [name, value] : headers) out += name + ": " + value + "\r\n";
  out += "\r\n";
  out += reply->body;
  auto& log = logger();
  if (log.enabled(LogLevel::Debug)) {
    log.debug("{} - \"GET {} HTTP/1.1\" {} {}", remote, get.target, reply->status, reply->body.size());
  }
  return out;
}

Reply HttpFront::respond(Request& req) {
  if (req.method == "OPTIONS") return plain_reply(204, "");
  if (req.method == "GET" && !req.path.starts_with("/api/")) return serve_static(config().web_dir, req.path);
  return dispatch(services_, req);
}

void HttpFront::write(Reply& reply, httplib::Response& res) {
  res.status = reply.status;
  for (auto& [name, value] : reply_headers(reply)) res.set_header(name, value);
  // An empty file goes out as an empty body: httplib gives a provider of length 0 no length.
  if (reply.file && reply.length > 0) {
    res.set_content_provider(reply.length, reply.content_type,
                             [file = reply.file, offset = reply.offset](std::size_t at, std::size_t length,
                                                                        httplib::DataSink& sink) {
                               char buffer[64 * 1024];
                               const long long got =
                                   file->read_at(buffer, std::min(length, sizeof buffer), offset + at);
                               return got > 0 && sink.write(buffer, static_cast<std::size_t>(got));
                             });
    return;
  }
  // Moved rather than copied (set_content copies): a cached image is sent without another copy.
  res.body = std::move(reply.body);
  res.set_header("Content-Type", reply.content_type);
}

}  // namespace nimbrel
