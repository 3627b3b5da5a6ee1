/*
 * The same socket functions on Winsock, where lengths are int and errors come from
 * WSAGetLastError(). Connecting runs non-blocking under WSAPoll, then returns the socket to
 * blocking mode with timeouts. The poller imitates an edge trigger with a map under a mutex:
 * wait() polls sockets not yet reported and compares byte counts for those that were. rearm()
 * moves a socket from the second group back to the first, and wake() interrupts the poll with a
 * datagram to the poller's own loopback socket.
 */
#include <winsock2.h>
#include <ws2tcpip.h>
// After winsock2.h:
#include <windows.h>

#include <algorithm>
#include <map>
#include <memory>
#include <mutex>
#include <system_error>

#include "platform/sockets.hpp"

namespace nimbrel {
namespace {

// The cast keeps the bits, so kNoSocket becomes INVALID_SOCKET.
SOCKET handle(native_socket sock) { return static_cast<SOCKET>(sock); }

void start_winsock() {
  // A local static is initialised once even when several threads arrive together; later calls cost
  // only a check.
  static const bool started = [] {
    WSADATA data;
    return WSAStartup(MAKEWORD(2, 2), &data) == 0;
  }();
  (void)started;
}

}  // namespace

// On Windows SO_REUSEADDR would let a second server take over a port that one already listens
// on; exclusive use refuses that, and a lingering connection does not block a new listener.
void allow_address_reuse(native_socket sock) {
  BOOL yes = TRUE;
  setsockopt(handle(sock), SOL_SOCKET, SO_EXCLUSIVEADDRUSE, reinterpret_cast<const char*>(&yes), sizeof yes);
}

void listen_with_full_backlog(native_socket sock) { ::listen(handle(sock), SOMAXCONN); }

}  // namespace nimbrel

namespace nimbrel::net {
namespace {

// Errors and hang-ups count as ready too, so the next call may still fail. A timeout (0) and a
// failed poll (-1) both give false.
bool wait_for(native_socket sock, short events, int timeout_ms) {
  WSAPOLLFD p{handle(sock), events, 0};
  return WSAPoll(&p, 1, timeout_ms) > 0;
}

void describe(const sockaddr_storage& addr, std::string& ip, int& port) {
  char text[INET6_ADDRSTRLEN] = {};
  if (addr.ss_family == AF_INET) {
    const auto* a = reinterpret_cast<const sockaddr_in*>(&addr);
    inet_ntop(AF_INET, &a->sin_addr, text, sizeof text);
    port = ntohs(a->sin_port);
  } else if (addr.ss_family == AF_INET6) {
    const auto* a = reinterpret_cast<const sockaddr_in6*>(&addr);
    inet_ntop(AF_INET6, &a->sin6_addr, text, sizeof text);
    port = ntohs(a->sin6_port);
  }
  ip = text;
}

// Winsock takes an int length, which a larger size_t would overflow. A 3 GiB send is offered as 1
// GiB, and the returned count tells the caller how much is left.
int clamp_size(std::size_t size) { return static_cast<int>(std::min<std::size_t>(size, 1 << 30)); }

}  // namespace

bool wait_readable(native_socket sock, int timeout_ms) { return wait_for(sock, POLLRDNORM, timeout_ms); }
bool wait_writable(native_socket sock, int timeout_ms) { return wait_for(sock, POLLWRNORM, timeout_ms); }

long long receive(native_socket sock, char* buffer, std::size_t size) {
  const int n = ::recv(handle(sock), buffer, clamp_size(size), 0);
  return n == SOCKET_ERROR ? -1 : n;
}

long long send(native_socket sock, const char* data, std::size_t size) {
  const int n = ::send(handle(sock), data, clamp_size(size), 0);
  return n == SOCKET_ERROR ? -1 : n;
}

long long receive_waiting(native_socket sock, char* buffer, std::size_t size) {
  // Stands in for a non-blocking flag: once the look finds data or the peer's end, recv returns at
  // once. This holds as long as no other thread reads the same socket in between.
  if (!wait_readable(sock, 0)) return -1;
  const int n = ::recv(handle(sock), buffer, clamp_size(size), 0);
  return n == SOCKET_ERROR ? -1 : n;
}

long long send_waiting(native_socket sock, const char* data, std::size_t size) {
  // Winsock has no per-call flag: the socket is non-blocking for this one send.
  u_long on = 1;
  if (ioctlsocket(handle(sock), FIONBIO, &on) != 0) return -2;
  const int n = ::send(handle(sock), data, clamp_size(size), 0);
  // Read before the next ioctlsocket, which may replace the thread's last error.
  const int error = n == SOCKET_ERROR ? WSAGetLastError() : 0;
  u_long off = 0;
  // Leaves the socket blocking, as receive() and send() expect it, whether or not the send worked.
  ioctlsocket(handle(sock), FIONBIO, &off);
  if (n != SOCKET_ERROR) return n;
  return error == WSAEWOULDBLOCK ? 0 : -2;
}

void close_socket(native_socket sock) {
  if (sock == kNoSocket) return;
  ::shutdown(handle(sock), SD_BOTH);
  ::closesocket(handle(sock));
}

Endpoints endpoints(native_socket sock) {
  Endpoints e;
  sockaddr_storage addr{};
  int len = sizeof addr;
  if (::getpeername(handle(sock), reinterpret_cast<sockaddr*>(&addr), &len) == 0)
    describe(addr, e.remote_ip, e.remote_port);
  addr = {};
  len = sizeof addr;
  if (::getsockname(handle(sock), reinterpret_cast<sockaddr*>(&addr), &len) == 0)
    describe(addr, e.local_ip, e.local_port);
  return e;
}

// Sockets are not counted against a descriptor limit on Windows.
std::size_t raise_open_file_limit() { return 16384; }

std::string last_error_text() {
  const int err = WSAGetLastError();
  if (err == WSAETIMEDOUT || err == WSAEWOULDBLOCK) return "timed out";
  return std::system_category().message(err);
}

bool is_connection_reset(long error) { return error == WSAECONNRESET || error == WSAECONNABORTED; }

Dialed connect_tcp(const std::string& host, int port, double timeout_seconds) {
  start_winsock();
  Dialed out;
  addrinfo hints{};
  hints.ai_family = AF_UNSPEC;
  hints.ai_socktype = SOCK_STREAM;
  addrinfo* found = nullptr;
  const std::string service = std::to_string(port);
  if (int rc = ::getaddrinfo(host.c_str(), service.c_str(), &hints, &found); rc != 0) {
    out.resolved = false;
    // getaddrinfo returns a Winsock error code here, so the system category has its text.
    out.error = std::system_category().message(rc);
    return out;
  }
  std::unique_ptr<addrinfo, decltype(&::freeaddrinfo)> list(found, ::freeaddrinfo);
  int last_error = WSAECONNREFUSED;
  for (const addrinfo* ai = found; ai != nullptr; ai = ai->ai_next) {
    // run_process starts children with handle inheritance on; this flag keeps the connection out
    // of them.
    SOCKET s =
        WSASocketW(ai->ai_family, ai->ai_socktype, ai->ai_protocol, nullptr, 0, WSA_FLAG_NO_HANDLE_INHERIT);
    if (s == INVALID_SOCKET) {
      last_error = WSAGetLastError();
      continue;
    }
    u_long non_blocking = 1;
    ioctlsocket(s, FIONBIO, &non_blocking);
    int err = 0;
    if (::connect(s, ai->ai_addr, static_cast<int>(ai->ai_addrlen)) != 0) {
      err = WSAGetLastError();
      // The normal answer of a non-blocking connect that is still under way, not a failure.
      if (err == WSAEWOULDBLOCK) {
        WSAPOLLFD p{s, POLLWRNORM, 0};
        const int ready = WSAPoll(&p, 1, static_cast<int>(timeout_seconds * 1000));
        if (ready == 0) {
          err = WSAETIMEDOUT;
        } else if (ready < 0) {
          err = WSAGetLastError();
        } else {
          int len = sizeof err;
          err = 0;
          getsockopt(s, SOL_SOCKET, SO_ERROR, reinterpret_cast<char*>(&err), &len);
          // The poll can flag an error or hang-up while SO_ERROR reads 0; that must not pass for a
          // connection.
          if (err == 0 && (p.revents & (POLLERR | POLLHUP))) err = WSAECONNREFUSED;
        }
      }
    }
    if (err == 0) {
      // Blocking again, because the two timeouts below apply only to blocking calls.
      non_blocking = 0;
      ioctlsocket(s, FIONBIO, &non_blocking);
      // Winsock takes these timeouts as milliseconds in a DWORD, not as a timeval: 2.5 seconds is
      // 2500, and 0 means no limit.
      const DWORD ms = static_cast<DWORD>(timeout_seconds * 1000);
      setsockopt(s, SOL_SOCKET, SO_RCVTIMEO, reinterpret_cast<const char*>(&ms), sizeof ms);
      setsockopt(s, SOL_SOCKET, SO_SNDTIMEO, reinterpret_cast<const char*>(&ms), sizeof ms);
      out.socket = static_cast<native_socket>(s);
      return out;
    }
    last_error = err;
    ::closesocket(s);
  }
  // closesocket may have replaced the error that last_error_text() reads.
  WSASetLastError(last_error);
  out.error = last_error_text();
  return out;
}

// WSAPoll reports a socket as long as data waits on it; the waiting room wants to hear of a
// socket again only when more arrives. So a socket reported once is left out of the poll and
// looked at every few milliseconds instead, until the count of bytes waiting on it changes.
struct ReadinessPoller::State {
  std::mutex mutex;  // guards watched
  // While `reported` is false the socket is in the poll; once true, `waiting` is the byte count at
  // its last report, against which wait() compares.
  struct Watch {
    bool reported = false;
    u_long waiting = 0;
  };
  std::map<native_socket, Watch> watched;
  SOCKET wake_socket = INVALID_SOCKET;  // a UDP socket bound to loopback; wake() sends to it
  sockaddr_in wake_address{};
};

namespace {
// Also the longest that new data on an already reported socket goes unnoticed during a wait.
constexpr int kRecheckMs = 20;
}

ReadinessPoller::ReadinessPoller() : state_(new State) {
  start_winsock();
  State& s = *state_;
  s.wake_socket = WSASocketW(AF_INET, SOCK_DGRAM, IPPROTO_UDP, nullptr, 0, WSA_FLAG_NO_HANDLE_INHERIT);
  // The port stays 0, so bind picks a free one; getsockname then writes it into wake_address,
  // where wake() finds it.
  s.wake_address.sin_family = AF_INET;
  s.wake_address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  int len = sizeof s.wake_address;
  if (s.wake_socket == INVALID_SOCKET ||
      ::bind(s.wake_socket, reinterpret_cast<sockaddr*>(&s.wake_address), sizeof s.wake_address) != 0 ||
      ::getsockname(s.wake_socket, reinterpret_cast<sockaddr*>(&s.wake_address), &len) != 0) {
    const int err = WSAGetLastError();
    if (s.wake_socket != INVALID_SOCKET) ::closesocket(s.wake_socket);
    delete state_;
    throw std::system_error(err, std::system_category(), "wake socket");
  }
  u_long non_blocking = 1;
  // Lets the draining loop in wait() end when no datagram is left, instead of blocking there.
  ioctlsocket(s.wake_socket, FIONBIO, &non_blocking);
}

ReadinessPoller::~ReadinessPoller() {
  ::closesocket(state_->wake_socket);
  delete state_;
}

void ReadinessPoller::add(native_socket sock) {
  std::lock_guard lock(state_->mutex);
  // Adding a socket again resets its entry, so it goes back into the poll.
  state_->watched[sock] = {};
}

void ReadinessPoller::remove(native_socket sock) {
  std::lock_guard lock(state_->mutex);
  state_->watched.erase(sock);
}

void ReadinessPoller::rearm(native_socket sock) {
  std::lock_guard lock(state_->mutex);
  // Back into the poll, which reports it while anything waits: a count compared with the last
  // report's would miss a request as long as the one taken.
  if (auto it = state_->watched.find(sock); it != state_->watched.end()) it->second = {};
}

// The datagram stays queued in the socket, so a wake-up sent before wait() begins still ends it.
void ReadinessPoller::wake() {
  const char one = 1;
  ::sendto(state_->wake_socket, &one, 1, 0, reinterpret_cast<const sockaddr*>(&state_->wake_address),
           sizeof state_->wake_address);
}

void ReadinessPoller::wait(std::vector<native_socket>& ready, int timeout_ms) {
  ready.clear();
  State& s = *state_;
  std::vector<WSAPOLLFD> polled;
  // Slot 0 is the wake socket; the loop over the results therefore starts at 1.
  polled.push_back({s.wake_socket, POLLRDNORM, 0});
  bool rechecking = false;
  {
    // Held only while copying the list: add(), remove() and rearm() must not wait for the whole
    // poll. Changes made meanwhile count from the next call.
    std::lock_guard lock(s.mutex);
    for (const auto& [sock, watch] : s.watched) {
      if (watch.reported) {
        rechecking = true;
      } else {
        polled.push_back({handle(sock), POLLRDNORM, 0});
      }
    }
  }
  // With a reported socket to recheck, a timeout of -1 or 500 becomes 20, so wait() can return
  // early with `ready` empty; callers have to loop.
  if (rechecking && (timeout_ms < 0 || timeout_ms > kRecheckMs)) timeout_ms = kRecheckMs;
  const int n = WSAPoll(polled.data(), static_cast<ULONG>(polled.size()), timeout_ms);
  if (n > 0 && polled.front().revents != 0) {
    char drain[64];
    while (::recv(s.wake_socket, drain, sizeof drain, 0) > 0) {
    }
  }
  std::lock_guard lock(s.mutex);
  for (std::size_t i = 1; n > 0 && i < polled.size(); ++i) {
    if (polled[i].revents == 0) continue;
    const auto sock = static_cast<native_socket>(polled[i].fd);
    auto it = s.watched.find(sock);
    // Removed while the poll ran without the lock; it must not be reported any more.
    if (it == s.watched.end()) continue;
    u_long waiting = 0;
    ioctlsocket(polled[i].fd, FIONREAD, &waiting);
    // A peer that hung up has nothing waiting: reported at once, and the room closes it.
    it->second = {waiting > 0, waiting};
    ready.push_back(sock);
  }
  for (auto& [sock, watch] : s.watched) {
    if (!watch.reported) continue;
    u_long waiting = 0;
    // Reported with 100 bytes waiting, a socket is left alone while the count stays 100 and
    // reported again at 140. A count fallen to 0 is a change too and returns it to the poll.
    if (ioctlsocket(handle(sock), FIONREAD, &waiting) != 0 || waiting != watch.waiting) {
      watch = {waiting > 0, waiting};
      // More may have arrived since the loop above reported this socket; it still appears in
      // `ready` once.
      if (std::find(ready.begin(), ready.end(), sock) == ready.end()) ready.push_back(sock);
    }
  }
}

}  // namespace nimbrel::net
