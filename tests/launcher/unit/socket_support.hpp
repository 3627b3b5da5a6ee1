#pragma once
// Loopback listeners for the launcher tests: a foreign program holding a port, and a peer that
// answers each connection with canned bytes (or stays silent).
#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <random>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

namespace nimbrel::launcher::testing {

// Listens on 127.0.0.1:port (0: any free port).
class Listener {
 public:
  explicit Listener(int port = 0) {
    fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    addr.sin_port = htons(static_cast<uint16_t>(port));
    if (::bind(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 || ::listen(fd_, 16) != 0) {
      ::close(fd_);
      throw std::runtime_error("cannot listen on " + std::to_string(port));
    }
    socklen_t len = sizeof addr;
    ::getsockname(fd_, reinterpret_cast<sockaddr*>(&addr), &len);
    port_ = ntohs(addr.sin_port);
  }
  ~Listener() { ::close(fd_); }
  Listener(const Listener&) = delete;
  Listener& operator=(const Listener&) = delete;
  int port() const { return port_; }
  int fd() const { return fd_; }

 private:
  int fd_;
  int port_;
};

// A start port whose `count` ports are all free now (random, so parallel test runs rarely meet).
inline int freePortRange(int count) {
  std::mt19937 random(std::random_device{}());
  for (int attempt = 0; attempt < 200; ++attempt) {
    const int start = 20000 + static_cast<int>(random() % 30000);
    try {
      std::vector<std::unique_ptr<Listener>> probe;
      for (int p = start; p < start + count; ++p) probe.push_back(std::make_unique<Listener>(p));
      return start;
    } catch (const std::runtime_error&) {
    }
  }
  throw std::runtime_error("no free port range");
}

// Answers every connection with `reply` (after reading the request head), or, when `silent`,
// reads and says nothing until the client leaves.
class CannedPeer {
 public:
  explicit CannedPeer(std::string reply, bool silent = false) : reply_(std::move(reply)), silent_(silent) {
    thread_ = std::thread([this] { serve(); });
  }
  ~CannedPeer() {
    stop_ = true;
    thread_.join();
  }
  int port() const { return listener_.port(); }

 private:
  void serve() {
    while (!stop_) {
      pollfd p{listener_.fd(), POLLIN, 0};
      if (::poll(&p, 1, 50) <= 0) continue;
      const int client = ::accept(listener_.fd(), nullptr, nullptr);
      if (client < 0) continue;
      std::string request;
      char buffer[4096];
      while (request.find("\r\n\r\n") == std::string::npos) {
        const ssize_t n = ::recv(client, buffer, sizeof buffer, 0);
        if (n <= 0) break;
        request.append(buffer, static_cast<std::size_t>(n));
      }
      if (silent_) {
        while (!stop_ && ::recv(client, buffer, sizeof buffer, MSG_DONTWAIT) != 0) {
          std::this_thread::sleep_for(std::chrono::milliseconds(10));
        }
      } else {
        ::send(client, reply_.data(), reply_.size(), MSG_NOSIGNAL);
      }
      ::close(client);
    }
  }

  Listener listener_;
  std::string reply_;
  bool silent_;
  std::atomic<bool> stop_{false};
  std::thread thread_;
};

inline std::string httpReply(const std::string& status, const std::string& body) {
  return "HTTP/1.1 " + status +
         "\r\nContent-Type: application/json\r\nContent-Length: " + std::to_string(body.size()) +
         "\r\nConnection: close\r\n\r\n" + body;
}

}  // namespace nimbrel::launcher::testing
