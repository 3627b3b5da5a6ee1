#pragma once
// Socket settings of the server's listener, and what its connections need of the system's
// sockets: waiting on one socket with a timeout, reading and writing without signals, the two
// endpoints of a connection, and a poller that watches many idle connections from one thread.
#include <sys/types.h>

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

namespace nimbrel {

// A listening socket's handle as the system knows it (a descriptor; a SOCKET on Windows).
using native_socket = std::intptr_t;

// Address reuse only: a port whose last connections linger is free for a new listener.
void allow_address_reuse(native_socket sock);

// Listens again with the system's largest backlog.
void listen_with_full_backlog(native_socket sock);

}  // namespace nimbrel

namespace nimbrel::net {

// Wait at most `timeout_ms` (0: only look) for the socket to become readable / writable.
bool wait_readable(int fd, int timeout_ms);
bool wait_writable(int fd, int timeout_ms);
// One recv / send; -1 on failure (EINTR retried). A send never raises SIGPIPE.
ssize_t receive(int fd, char* buffer, std::size_t size);
ssize_t send(int fd, const char* data, std::size_t size);
// Copies what is waiting on the socket without taking it; 0 at the peer's end, -1 when nothing is
// waiting (or on an error). Never blocks.
ssize_t peek(int fd, char* buffer, std::size_t size);
// Ends both directions and closes the descriptor.
void close_socket(int fd);
// Makes a listening socket refuse further accepts (a blocked accept returns at once), without
// closing it under its owner.
void stop_listening(int fd);

struct Endpoints {
  std::string remote_ip;
  int remote_port = 0;
  std::string local_ip;
  int local_port = 0;
};
Endpoints endpoints(int fd);

// Raises the soft limit of open descriptors to the hard limit (each idle connection holds one);
// returns the limit now in force.
std::size_t raise_open_file_limit();

// Watches sockets for new data (or their end) from one thread: a socket is reported when more
// arrives, not again while what arrived before is still waiting. add() and remove() may be
// called from any thread; wake() makes a wait return at once.
class ReadinessPoller {
 public:
  ReadinessPoller();
  ~ReadinessPoller();
  ReadinessPoller(const ReadinessPoller&) = delete;
  ReadinessPoller& operator=(const ReadinessPoller&) = delete;

  void add(int fd);
  void remove(int fd);
  void wake();
  // Fills `ready` with the sockets that became readable; waits at most `timeout_ms`.
  void wait(std::vector<int>& ready, int timeout_ms);

 private:
  int poll_fd_ = -1;
  int wake_fd_ = -1;
};

}  // namespace nimbrel::net
