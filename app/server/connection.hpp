#pragma once
// One client connection as httplib reads and writes it. It keeps its read buffer between
// requests (so requests sent back to back are all answered) and can carry a deadline that
// bounds how long the client may take to send a request head. Writes are gathered and sent by
// flush() (or when they fill the buffer): httplib writes a reply's head and body separately, and
// with TCP_NODELAY each write would otherwise leave as its own packet.
#include <httplib.h>

#include <chrono>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/sockets.hpp"

namespace nimbrel {

class Connection : public httplib::Stream {
 public:
  using Clock = std::chrono::steady_clock;

  Connection(native_socket fd, int read_timeout_ms, int write_timeout_ms);
  ~Connection() override;
  Connection(const Connection&) = delete;
  Connection& operator=(const Connection&) = delete;

  bool is_readable() const override;
  bool is_writable() const override;
  ssize_t read(char* ptr, size_t size) override;
  ssize_t write(const char* ptr, size_t size) override;
  void get_remote_ip_and_port(std::string& ip, int& port) const override;
  void get_local_ip_and_port(std::string& ip, int& port) const override;
  socket_t socket() const override { return static_cast<socket_t>(fd_); }
  native_socket native() const { return fd_; }
  const std::string& remote_ip() const { return endpoints_.remote_ip; }

  // Reads fail once the deadline has passed; none by default.
  void set_deadline(std::optional<Clock::time_point> deadline) { deadline_ = deadline; }
  // Bytes of the next request already read.
  bool has_buffered() const { return begin_ < buffer_.size(); }
  // Sends what write() gathered; false when the client did not take it in time.
  bool flush();

  // For the waiting room, which must never wait on one client. take_waiting() appends what has
  // arrived to the read buffer while it holds fewer than `limit` bytes: 0 when the peer has ended,
  // -1 when nothing was waiting (or the buffer is full). consume() drops bytes from its front.
  long long take_waiting(std::size_t limit);
  std::string_view buffered() const { return {buffer_.data() + begin_, buffer_.size() - begin_}; }
  void consume(std::size_t n);
  // Sends what the socket takes at once; the rest stays for flush(). True when all of it went out.
  bool send_waiting(std::string_view bytes);
  bool has_output() const { return !out_.empty(); }

 private:
  int wait_ms() const;

  native_socket fd_;
  int read_timeout_ms_;
  int write_timeout_ms_;
  net::Endpoints endpoints_;
  std::optional<Clock::time_point> deadline_;
  std::vector<char> buffer_;
  std::size_t begin_ = 0;
  std::string out_;
  bool broken_ = false;  // a send failed: every later write fails too
};

}  // namespace nimbrel
