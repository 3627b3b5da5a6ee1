#pragma once
// The HTTP listener: turns raw requests into prepared Requests, applies the cross-site checks,
// sends API requests through the route table and other GETs to the front end's files, and writes
// every Reply with the same headers.
#include <httplib.h>

#include <optional>
#include <string>

#include "http/handler.hpp"
#include "server/listener.hpp"

namespace nimbrel {

class HttpFront {
 public:
  explicit HttpFront(Services& services);
  HttpFront(const HttpFront&) = delete;
  HttpFront& operator=(const HttpFront&) = delete;

  // Binds HOST:PORT with address reuse; false when the socket cannot be bound.
  bool bind(const std::string& host, int port);
  // Serves until stop(); each connection runs on its own thread.
  void serve();
  void stop();
  // After serve() has returned: waits up to `seconds` for requests in progress; false when some
  // are still running (the caller then ends the process without tearing the App down).
  bool drain(double seconds) { return server_.drain(seconds); }

 private:
  // Everything after request preparation and the cross-site checks.
  Reply respond(Request& req);
  // The request as endpoints see it, before its query and body.
  Request prepared(std::string_view target, std::string remote, std::string if_none_match,
                   std::string cookie) const;
  // The cross-site and access checks: the refusal when the request may go no further.
  std::optional<Reply> gate(const std::string& origin, const std::string& host, const Request& req);
  // The waiting room's answer to a plain GET (server/listener.hpp), when it needs no waiting.
  std::optional<std::string> quick(const PlainGet& get, const std::string& remote);
  void handle(const httplib::Request& raw, httplib::Response& res, const httplib::ContentReader* reader);
  void write(Reply& reply, httplib::Response& res);

  Services& services_;
  const std::string server_header_;  // the Server header of every reply
  Listener server_;
  bool loopback_ = false;
};

}  // namespace nimbrel
