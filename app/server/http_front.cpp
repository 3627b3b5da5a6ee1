#include "server/http_front.hpp"

#include <algorithm>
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

Reply plain_reply(int status, const std::string& body) {
  Reply r;
  r.status = status;
  r.content_type = "text/plain";
  r.body = body;
  return r;
}

}  // namespace

HttpFront::HttpFront(Services& services) : services_(services) {
  // Browsers keep one connection busy for many requests; the default of 5 requests per connection
  // costs a reconnect every few polls.
  server_.set_keep_alive_max_count(1000000);
  server_.set_keep_alive_timeout(30);
  server_.set_tcp_nodelay(true);
  // Also on the replies httplib writes by itself (malformed requests).
  server_.set_default_headers({{"Server", "Nimbrel/" + config().version}});
  // Address reuse only: httplib's default also sets SO_REUSEPORT, which lets a second server bind
  // the same port and silently share its connections instead of failing to start.
  server_.set_socket_options([](socket_t sock) { allow_address_reuse(static_cast<native_socket>(sock)); });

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
  Request req;
  req.method = raw.method;
  req.target = raw.target;
  req.remote = raw.remote_addr;
  req.if_none_match = raw.get_header_value("If-None-Match");
  req.cookie = raw.get_header_value("Cookie");
  auto qmark = raw.target.find('?');
  req.path = percent_decode(std::string_view(raw.target).substr(0, qmark), false);
  const BodyLength length = content_length(raw);
  bool body_consumed = false;
  std::optional<Reply> refusal;
  // The cross-site checks come first: a foreign request is refused whatever its body holds.
  if (auto reason = cross_site_refusal(raw.get_header_value("Origin"), raw.get_header_value("Host"),
                                       loopback_, req.path.starts_with("/api/"))) {
    refusal = error_json(*reason, 403);
  } else if (auto login = access_refusal(services_.access, req)) {
    refusal = std::move(*login);
  } else if (length.kind == BodyLength::Kind::Invalid) {
    refusal = error_json("请求体长度无效", 400);
  } else if (req.method == "POST" || req.method == "PUT" || req.method == "DELETE") {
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

Reply HttpFront::respond(Request& req) {
  if (req.method == "OPTIONS") return plain_reply(204, "");
  if (req.method == "GET" && !req.path.starts_with("/api/")) return serve_static(config().web_dir, req.path);
  return dispatch(services_, req);
}

void HttpFront::write(Reply& reply, httplib::Response& res) {
  res.status = reply.status;
  res.set_header("Date", http_date());
  std::string cache = reply.cache_control;
  if (cache.empty()) {
    cache = reply.content_type.starts_with("application/json") ? "no-store" : "public, max-age=3600";
  }
  res.set_header("Cache-Control", cache);
  if (reply.close) res.set_header("Connection", "close");
  if (!reply.etag.empty()) res.set_header("ETag", reply.etag);
  if (!reply.content_range.empty()) res.set_header("Content-Range", reply.content_range);
  for (const auto& [name, value] : reply.headers) res.set_header(name, value);
  if (reply.file) res.set_header("Accept-Ranges", "bytes");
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
