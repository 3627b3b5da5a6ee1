#include "server/connection.hpp"

#include <algorithm>
#include <cstring>

namespace nimbrel {
namespace {

constexpr std::size_t kReadChunk = 16 * 1024;

}  // namespace

Connection::Connection(native_socket fd, int read_timeout_ms, int write_timeout_ms)
    : fd_(fd),
      read_timeout_ms_(read_timeout_ms),
      write_timeout_ms_(write_timeout_ms),
      endpoints_(net::endpoints(fd)) {}

Connection::~Connection() { net::close_socket(fd_); }

int Connection::wait_ms() const {
  if (!deadline_) return read_timeout_ms_;
  const auto left = std::chrono::ceil<std::chrono::milliseconds>(*deadline_ - Clock::now()).count();
  return static_cast<int>(std::clamp<long long>(left, 0, read_timeout_ms_));
}

bool Connection::is_readable() const { return has_buffered() || net::wait_readable(fd_, wait_ms()); }

bool Connection::is_writable() const { return net::wait_writable(fd_, write_timeout_ms_); }

ssize_t Connection::read(char* ptr, size_t size) {
  if (!has_buffered()) {
    // A client that trickles its request head a byte at a time would otherwise hold this
    // thread for as long as it likes: every wait is cut at the deadline.
    const int wait = wait_ms();
    if (wait <= 0 || !net::wait_readable(fd_, wait)) return -1;
    buffer_.resize(kReadChunk);
    const long long n = net::receive(fd_, buffer_.data(), buffer_.size());
    if (n <= 0) {
      buffer_.clear();
      begin_ = 0;
      return static_cast<ssize_t>(n);
    }
    buffer_.resize(static_cast<std::size_t>(n));
    begin_ = 0;
  }
  const std::size_t n = std::min(size, buffer_.size() - begin_);
  std::memcpy(ptr, buffer_.data() + begin_, n);
  begin_ += n;
  return static_cast<ssize_t>(n);
}

ssize_t Connection::write(const char* ptr, size_t size) {
  if (!net::wait_writable(fd_, write_timeout_ms_)) return -1;
  return static_cast<ssize_t>(net::send(fd_, ptr, size));
}

void Connection::get_remote_ip_and_port(std::string& ip, int& port) const {
  ip = endpoints_.remote_ip;
  port = endpoints_.remote_port;
}

void Connection::get_local_ip_and_port(std::string& ip, int& port) const {
  ip = endpoints_.local_ip;
  port = endpoints_.local_port;
}

}  // namespace nimbrel
