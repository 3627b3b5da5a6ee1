/*
 * Linux socket calls behind the portable signatures, with failures left in errno for
 * last_error_text() to put into words. An outgoing connection resolves its name, tries the
 * addresses in turn, and hands the caller a blocking descriptor with timeouts set. The poller puts
 * edge-triggered sockets and a level-triggered eventfd on one epoll instance; the kernel keeps the
 * watch list, so add(), remove(), wake() and wait() share no lock here. Data left unread after a
 * report does not cause another by itself, so the reader must empty the socket first.
 */
#include <arpa/inet.h>
#include <fcntl.h>
#include <netdb.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/epoll.h>
#include <sys/eventfd.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <cstring>
#include <memory>

#include "platform/files.hpp"
#include "platform/sockets.hpp"

namespace nimbrel {

// Matters only before bind: Linux then accepts a port whose old connections sit in TIME_WAIT, but
// still refuses one that another socket listens on.
void allow_address_reuse(native_socket sock) {
  int yes = 1;
  setsockopt(static_cast<int>(sock), SOL_SOCKET, SO_REUSEADDR, &yes, sizeof yes);
}

void listen_with_full_backlog(native_socket sock) { ::listen(static_cast<int>(sock), SOMAXCONN); }

}  // namespace nimbrel

namespace nimbrel::net {
namespace {

int fd_of(native_socket sock) { return static_cast<int>(sock); }

// poll reports errors and hang-ups unasked, so true means that the next call will not block, not
// that it will succeed. A timeout and a failed poll both give false.
bool wait_for(native_socket sock, short events, int timeout_ms) {
  pollfd p{fd_of(sock), events, 0};
  for (;;) {
    const int n = ::poll(&p, 1, timeout_ms);
    if (n >= 0) return n > 0;
    if (errno != EINTR) return false;
  }
}

void describe(const sockaddr_storage& addr, std::string& ip, int& port) {
  char text[INET6_ADDRSTRLEN] = {};
  if (addr.ss_family == AF_INET) {
    const auto* a = reinterpret_cast<const sockaddr_in*>(&addr);
    inet_ntop(AF_INET, &a->sin_addr, text, sizeof text);
    // Ports arrive in network byte order: 8080 is the bytes 1F 90, which a little-endian machine
    // would read as 36895.
    port = ntohs(a->sin_port);
  } else if (addr.ss_family == AF_INET6) {
    const auto* a = reinterpret_cast<const sockaddr_in6*>(&addr);
    inet_ntop(AF_INET6, &a->sin6_addr, text, sizeof text);
    port = ntohs(a->sin6_port);
  }
  ip = text;
}

}  // namespace

bool wait_readable(native_socket sock, int timeout_ms) { return wait_for(sock, POLLIN, timeout_ms); }
bool wait_writable(native_socket sock, int timeout_ms) { return wait_for(sock, POLLOUT, timeout_ms); }

long long receive(native_socket sock, char* buffer, std::size_t size) {
  for (;;) {
    const ssize_t n = ::recv(fd_of(sock), buffer, size, 0);
    if (n >= 0 || errno != EINTR) return n;
  }
}

// May take fewer bytes than `size`; sending the rest is up to the caller.
long long send(native_socket sock, const char* data, std::size_t size) {
  for (;;) {
    const ssize_t n = ::send(fd_of(sock), data, size, MSG_NOSIGNAL);
    if (n >= 0 || errno != EINTR) return n;
  }
}

long long receive_waiting(native_socket sock, char* buffer, std::size_t size) {
  for (;;) {
    // The flag holds for this call alone, so the descriptor stays blocking for receive() and
    // send().
    const ssize_t n = ::recv(fd_of(sock), buffer, size, MSG_DONTWAIT);
    if (n >= 0 || errno != EINTR) return n;
  }
}

long long send_waiting(native_socket sock, const char* data, std::size_t size) {
  for (;;) {
    const ssize_t n = ::send(fd_of(sock), data, size, MSG_NOSIGNAL | MSG_DONTWAIT);
    if (n >= 0) return n;
    if (errno == EINTR) continue;
    // A full send buffer is not a broken connection: it counts as 0 bytes taken, and
    // wait_writable() tells when to go on.
    return errno == EAGAIN || errno == EWOULDBLOCK ? 0 : -2;
  }
}

void close_socket(native_socket sock) {
  if (sock < 0) return;
  ::shutdown(fd_of(sock), SHUT_RDWR);
  ::close(fd_of(sock));
}

Endpoints endpoints(native_socket sock) {
  const int fd = fd_of(sock);
  Endpoints e;
  sockaddr_storage addr{};
  socklen_t len = sizeof addr;
  if (::getpeername(fd, reinterpret_cast<sockaddr*>(&addr), &len) == 0)
    describe(addr, e.remote_ip, e.remote_port);
  addr = {};
  // getpeername shrank `len` to the size of the address it wrote (16 for IPv4); getsockname needs
  // the full capacity again.
  len = sizeof addr;
  if (::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len) == 0)
    describe(addr, e.local_ip, e.local_port);
  return e;
}

std::size_t raise_open_file_limit() {
  rlimit limit{};
  if (::getrlimit(RLIMIT_NOFILE, &limit) != 0) return 1024;
  if (limit.rlim_cur < limit.rlim_max) {
    rlimit raised = limit;
    raised.rlim_cur = limit.rlim_max;
    // If the system refuses, `limit` still holds the old soft limit, which is then what gets
    // returned.
    if (::setrlimit(RLIMIT_NOFILE, &raised) == 0) limit = raised;
  }
  return limit.rlim_cur == RLIM_INFINITY ? SIZE_MAX : static_cast<std::size_t>(limit.rlim_cur);
}

std::string last_error_text() {
  const int err = errno;
  // A blocking call that runs into SO_RCVTIMEO or SO_SNDTIMEO fails with EAGAIN, hence the same
  // text as for ETIMEDOUT.
  if (err == EAGAIN || err == EWOULDBLOCK || err == ETIMEDOUT) return "timed out";
  return std::strerror(err);
}

bool is_connection_reset(long error) {
  return error == ECONNRESET || error == EPIPE || error == ECONNABORTED;
}

namespace {

// Splits the seconds: 2.5 becomes tv_sec 2 and tv_usec 500000. A timeout of 0 means no limit to
// the kernel.
void set_io_timeout(int fd, double timeout) {
  timeval tv{};
  tv.tv_sec = static_cast<time_t>(timeout);
  tv.tv_usec = static_cast<suseconds_t>((timeout - static_cast<double>(tv.tv_sec)) * 1e6);
  ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  ::setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof tv);
}

// A non-blocking connect bounded by `timeout`; returns 0 or the errno of the failure.
int connect_within(int fd, const addrinfo& ai, double timeout) {
  // Kept to put the descriptor back into its former mode at the end, whatever the outcome.
  int flags = ::fcntl(fd, F_GETFL, 0);
  ::fcntl(fd, F_SETFL, flags | O_NONBLOCK);
  int err = 0;
  if (::connect(fd, ai.ai_addr, ai.ai_addrlen) != 0) {
    err = errno;
    if (err == EINPROGRESS) {
      pollfd pfd{fd, POLLOUT, 0};
      int ready = ::poll(&pfd, 1, static_cast<int>(timeout * 1000));
      if (ready == 0) {
        err = ETIMEDOUT;
      } else if (ready < 0) {
        err = errno;
      } else {
        // A refused connection becomes writable too, so readiness proves nothing. SO_ERROR holds
        // the real outcome and replaces EINPROGRESS in `err`, with 0 for success.
        socklen_t len = sizeof err;
        ::getsockopt(fd, SOL_SOCKET, SO_ERROR, &err, &len);
      }
    }
  }
  ::fcntl(fd, F_SETFL, flags);
  return err;
}

}  // namespace

Dialed connect_tcp(const std::string& host, int port, double timeout_seconds) {
  Dialed out;
  addrinfo hints{};
  hints.ai_family = AF_UNSPEC;
  // Without a socket type, getaddrinfo would list each address several times, once per type.
  hints.ai_socktype = SOCK_STREAM;
  addrinfo* found = nullptr;
  const std::string service = std::to_string(port);
  if (int rc = ::getaddrinfo(host.c_str(), service.c_str(), &hints, &found); rc != 0) {
    out.resolved = false;
    out.error = ::gai_strerror(rc);
    return out;
  }
  std::unique_ptr<addrinfo, decltype(&::freeaddrinfo)> list(found, ::freeaddrinfo);
  int last_error = ECONNREFUSED;
  for (const addrinfo* ai = found; ai != nullptr; ai = ai->ai_next) {
    // Close-on-exec from the start, so a program started by another thread cannot inherit the
    // connection.
    const int fd = ::socket(ai->ai_family, ai->ai_socktype | SOCK_CLOEXEC, ai->ai_protocol);
    if (fd < 0) {
      last_error = errno;
      continue;
    }
    // Each address gets the whole timeout: two silent ones at 5 seconds take 10.
    last_error = connect_within(fd, *ai, timeout_seconds);
    if (last_error == 0) {
      set_io_timeout(fd, timeout_seconds);
      out.socket = fd;
      return out;
    }
    ::close(fd);
  }
  // close() may have changed errno, which last_error_text() reads.
  errno = last_error;
  out.error = last_error_text();
  return out;
}

struct ReadinessPoller::State {
  int poll_fd = -1;
  int wake_fd = -1;
};

// The destructor does not run when a constructor throws, so each failure below releases what
// exists so far.
ReadinessPoller::ReadinessPoller() : state_(new State) {
  state_->poll_fd = ::epoll_create1(EPOLL_CLOEXEC);
  if (state_->poll_fd < 0) {
    delete state_;
    throw_errno("epoll_create1");
  }
  state_->wake_fd = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
  if (state_->wake_fd < 0) {
    ::close(state_->poll_fd);
    delete state_;
    throw_errno("eventfd");
  }
  epoll_event ev{};
  // Level-triggered, unlike the sockets: a wake-up stays visible until wait() reads it.
  ev.events = EPOLLIN;
  ev.data.fd = state_->wake_fd;
  ::epoll_ctl(state_->poll_fd, EPOLL_CTL_ADD, state_->wake_fd, &ev);
}

ReadinessPoller::~ReadinessPoller() {
  ::close(state_->wake_fd);
  ::close(state_->poll_fd);
  delete state_;
}

void ReadinessPoller::add(native_socket sock) {
  epoll_event ev{};
  // Also a peer that hung up wakes the waiter, so its connection is closed at once.
  ev.events = EPOLLIN | EPOLLRDHUP | EPOLLET;
  ev.data.fd = fd_of(sock);
  ::epoll_ctl(state_->poll_fd, EPOLL_CTL_ADD, fd_of(sock), &ev);
}

// Belongs before the socket is closed: afterwards its number may already be another connection's.
void ReadinessPoller::remove(native_socket sock) {
  ::epoll_ctl(state_->poll_fd, EPOLL_CTL_DEL, fd_of(sock), nullptr);
}

// The edge trigger reports every arrival after a read has emptied the socket.
void ReadinessPoller::rearm(native_socket) {}

// The eventfd keeps a count, so a wake-up sent before wait() begins is not lost, and several merge
// into one.
void ReadinessPoller::wake() {
  const std::uint64_t one = 1;
  [[maybe_unused]] const ssize_t n = ::write(state_->wake_fd, &one, sizeof one);
}

void ReadinessPoller::wait(std::vector<native_socket>& ready, int timeout_ms) {
  ready.clear();
  epoll_event events[256];
  // At most 256 events per call; further ones stay queued for the next. On failure n is -1 and
  // `ready` stays empty.
  const int n = ::epoll_wait(state_->poll_fd, events, 256, timeout_ms);
  for (int i = 0; i < n; ++i) {
    if (events[i].data.fd == state_->wake_fd) {
      std::uint64_t count = 0;
      // Sets the count back to 0; otherwise every later wait would return at once.
      [[maybe_unused]] const ssize_t r = ::read(state_->wake_fd, &count, sizeof count);
      continue;
    }
    ready.push_back(events[i].data.fd);
  }
}

}  // namespace nimbrel::net
