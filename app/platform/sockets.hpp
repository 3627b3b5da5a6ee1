#pragma once
// Socket settings of the server's listener, and what its connections need of the system's
// sockets: waiting on one socket with a timeout, reading and writing without signals, the two
// endpoints of a connection, a poller that watches many idle connections from one thread, and
// outgoing TCP connections (the SOCKS5 tunnel).
#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

namespace nimbrel {

// A socket's handle as the system knows it (a descriptor; a SOCKET on Windows).
using native_socket = std::intptr_t;
constexpr native_socket kNoSocket = -1;  // what both systems return for a failed socket()

// Address reuse only: a port whose last connections linger is free for a new listener.
void allow_address_reuse(native_socket sock);

// Listens again with the system's largest backlog.
void listen_with_full_backlog(native_socket sock);

}  // namespace nimbrel

namespace nimbrel::net {

// Wait at most `timeout_ms` (0: only look) for the socket to become readable / writable.
bool wait_readable(native_socket sock, int timeout_ms);
bool wait_writable(native_socket sock, int timeout_ms);
// One recv / send; -1 on failure (EINTR retried). A send never raises SIGPIPE.
long long receive(native_socket sock, char* buffer, std::size_t size);
long long send(native_socket sock, const char* data, std::size_t size);
// Takes what is waiting on the socket; 0 at the peer's end, -1 when nothing is waiting (or on an
// error). Never blocks.
long long receive_waiting(native_socket sock, char* buffer, std::size_t size);
// Sends what the socket takes without waiting: the count sent (0 or more), -2 on a broken
// connection. Never blocks and never raises SIGPIPE.
long long send_waiting(native_socket sock, const char* data, std::size_t size);
// Ends both directions and closes the socket.
void close_socket(native_socket sock);

struct Endpoints {
  std::string remote_ip;
  int remote_port = 0;
  std::string local_ip;
  int local_port = 0;
};
Endpoints endpoints(native_socket sock);

// Raises the soft limit of open descriptors to the hard limit (each idle connection holds one);
// returns the limit now in force.
std::size_t raise_open_file_limit();

// The text of the last failed socket call of this thread: "timed out" for a timeout, else the
// system's message.
std::string last_error_text();

// Whether a socket error number (errno; WSAGetLastError() on Windows) says the peer reset or broke
// the connection, as a network that blocks a service does in the middle of a handshake.
bool is_connection_reset(long error);

// A TCP connection to `host`:`port` (every address it resolves to, in turn), each connect bounded
// by `timeout_seconds`, which then also bounds every later send and receive. On failure `socket`
// is kNoSocket and `error` says why; `resolved` is false when the name did not resolve.
struct Dialed {
  native_socket socket = kNoSocket;
  bool resolved = true;
  std::string error;
};
Dialed connect_tcp(const std::string& host, int port, double timeout_seconds);

// Watches sockets for new data (or their end) from one thread: a socket is reported when more
// arrives, not again while what arrived before is still waiting. add() and remove() may be
// called from any thread; wake() makes a wait return at once.
class ReadinessPoller {
 public:
  ReadinessPoller();
  ~ReadinessPoller();
  ReadinessPoller(const ReadinessPoller&) = delete;
  ReadinessPoller& operator=(const ReadinessPoller&) = delete;

  void add(native_socket sock);
  void remove(native_socket sock);
  // The caller has taken everything that waited on the socket: it is reported again as soon as
  // anything arrives, even as many bytes as were waiting at its last report.
  void rearm(native_socket sock);
  void wake();
  // Fills `ready` with the sockets that became readable; waits at most `timeout_ms`.
  void wait(std::vector<native_socket>& ready, int timeout_ms);

 private:
  struct State;
  State* state_;
};

}  // namespace nimbrel::net
