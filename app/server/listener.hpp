#pragma once
// httplib's server with connections of our own. httplib parses each request and writes each
// reply; this class decides which thread does it and how long a client may take:
// - A connection holds a thread only while a request is read and answered. Before its first
//   request and between requests it waits in a waiting room that costs one descriptor and no
//   thread, so a thousand idle connections leave the server as responsive as none.
// - Request threads are capped and made on demand; when none can be made the connection waits
//   for a free one (or, with no thread at all, is closed) instead of taking the server down.
// - A request head must arrive within a deadline; idle connections end after the keep-alive
//   time; past the connection cap the longest-idle connection gives way to the new one.
// - The waiting room answers plain GETs that need nothing but memory and the front end's files
//   (the quick lane, set by the front) itself, in turn with its other connections: no thread is
//   woken and none handed the connection. Anything else on the connection goes to a thread.
// - drain() stops everything still waiting and gives requests in progress a bounded time.
#include <httplib.h>

#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "platform/sockets.hpp"
#include "server/request_head.hpp"

namespace nimbrel {

struct ListenerLimits {
  std::size_t max_threads = 128;       // request threads at once
  std::size_t max_connections = 8192;  // open connections, idle ones included
  int head_timeout_ms = 15000;         // from the first byte of a request to the end of its head
};

class Listener : public httplib::Server {
 public:
  explicit Listener(ListenerLimits limits = {});
  ~Listener() override;

  // The whole reply to a plain GET from `remote_ip` when it can be made at once, else nullopt (a
  // request thread then answers it as any other). Runs on the waiting room's thread, before
  // serve(): it must not wait on anything but memory and local files.
  using QuickLane = std::function<std::optional<std::string>(const PlainGet&, const std::string& remote_ip)>;
  void set_quick_lane(QuickLane lane) { quick_lane_ = std::move(lane); }

  native_socket listening_socket() const { return static_cast<native_socket>(svr_sock_); }
  // httplib's stop() does nothing before its accept loop runs; this also works in that window.
  void stop_accepting();

  // Called by the front on the request's thread: the head has been read, so the head deadline
  // gives way to one for the body, which grows with the `body_bytes` the head announced.
  static void head_received(long long body_bytes);
  // Called on the request's thread: end the connection once this reply has been written.
  static void close_after_reply();

  // After stop(): closes waiting connections and waits up to `seconds` for requests in progress;
  // true when none is left.
  bool drain(double seconds);

  struct Counts {
    std::size_t threads = 0, busy = 0, idle_connections = 0;
  };
  Counts counts() const;

 private:
  struct State;
  bool process_and_close_socket(socket_t sock) override;
  void serve(class Connection& connection, bool& keep);
  QuickLane quick_lane_;
  std::shared_ptr<State> state_;
};

}  // namespace nimbrel
