#include "server/connection.hpp"

#include <algorithm>
#include <cstring>

namespace nimbrel {
namespace {

constexpr std::size_t kReadChunk = 16 * 1024;
// Replies up to this size leave in one send; larger ones in pieces of it.
constexpr std::size_t kWriteChunk = 64 * 1024;

}  // namespace

Connection::Connection(native_socket fd, int read_timeout_ms, int write_timeout_ms)
    : fd_(fd),
      read_timeout_ms_(read_timeout_ms),
      write_timeout_ms_(write_timeout_ms),
      endpoints_(net::endpoints(fd)) {}

Connection::~Connection() {
  flush();
  net::close_socket(fd_);
}

int Connection::wait_ms() const {
  if (!deadline_) return read_timeout_ms_;
  const auto left = std::chrono::ceil<std::chrono::milliseconds>(*deadline_ - Clock::now()).count();
  return static_cast<int>(std::clamp<long long>(left, 0, read_timeout_ms_));
}

bool Connection::is_readable() const { return has_buffered() || net::wait_readable(fd_, wait_ms()); }

bool Connection::is_writable() const {
  return !broken_ && (out_.size() < kWriteChunk || net::wait_writable(fd_, write_timeout_ms_));
}

ssize_t Connection::read(char* ptr, size_t size) {
  if (!has_buffered()) {
    // The client may wait for what was written before it sends more ("100 Continue").
    if (!flush()) return -1;
    buffer_.resize(kReadChunk);
    // What has already arrived is taken without waiting; otherwise a client that trickles its
    // request a byte at a time would hold this thread for as long as it likes, so every wait is
    // cut at the deadline.
    long long n = net::receive_waiting(fd_, buffer_.data(), buffer_.size());
    if (n < 0) {
      const int wait = wait_ms();
      if (wait <= 0 || !net::wait_readable(fd_, wait)) {
        buffer_.clear();
        begin_ = 0;
        return -1;
      }
      n = net::receive(fd_, buffer_.data(), buffer_.size());
    } else if (deadline_ && Clock::now() >= *deadline_) {
      n = -1;
    }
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
  if (broken_) return -1;
  if (out_.size() + size > kWriteChunk) {
    if (!flush()) return -1;
    if (size >= kWriteChunk) {
      // A large piece goes out as it is rather than through the buffer.
      const long long sent = net::wait_writable(fd_, write_timeout_ms_) ? net::send(fd_, ptr, size) : -1;
      if (sent < 0) broken_ = true;
      return static_cast<ssize_t>(sent);
    }
  }
  out_.append(ptr, size);
  return static_cast<ssize_t>(size);
}

bool Connection::flush() {
  std::size_t done = 0;
  while (done < out_.size() && !broken_) {
    if (!net::wait_writable(fd_, write_timeout_ms_)) {
      broken_ = true;
      break;
    }
    const long long sent = net::send(fd_, out_.data() + done, out_.size() - done);
    if (sent <= 0) {
      broken_ = true;
      break;
    }
    done += static_cast<std::size_t>(sent);
  }
  out_.clear();
  return !broken_;
}

long long Connection::take_waiting(std::size_t limit) {
  if (begin_ > 0) {
    buffer_.erase(buffer_.begin(), buffer_.begin() + static_cast<std::ptrdiff_t>(begin_));
    begin_ = 0;
  }
  if (buffer_.size() >= limit) return -1;
  // Read beside the buffer: growing it first would zero every byte it might take.
  char chunk[kReadChunk];
  const long long n = net::receive_waiting(fd_, chunk, std::min(limit - buffer_.size(), sizeof chunk));
  if (n > 0) buffer_.insert(buffer_.end(), chunk, chunk + n);
  return n;
}

void Connection::consume(std::size_t n) {
  begin_ = std::min(begin_ + n, buffer_.size());
  if (begin_ == buffer_.size()) {
    buffer_.clear();
    begin_ = 0;
  }
}

bool Connection::send_waiting(std::string_view bytes) {
  if (broken_) return false;
  if (!out_.empty()) {
    out_.append(bytes);
    return false;
  }
  const long long sent = net::send_waiting(fd_, bytes.data(), bytes.size());
  if (sent == -2) {
    broken_ = true;
    return false;
  }
  const auto done = static_cast<std::size_t>(std::max(0LL, sent));
  out_.append(bytes.substr(done));
  return out_.empty();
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
