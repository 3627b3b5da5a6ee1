#pragma once
// Fixtures for the pixiv transport tests: a test CA and an HTTPS server on a loopback port, a fake
// clock whose sleeps are recorded, proxy programs run as child processes, and a settings record in
// a temporary folder.
#include <arpa/inet.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <httplib.h>
#include <netinet/in.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "core/config.hpp"
#include "pixiv/timing.hpp"
#include "settings/client_settings_source.hpp"
#include "settings/settings.hpp"
#include "test_support.hpp"

extern char** environ;

namespace nimbrel::testing {

// Sets an environment variable for the life of the guard.
class ScopedEnv {
 public:
  ScopedEnv(const char* name, const std::string& value) : name_(name) {
    if (const char* old = std::getenv(name)) old_ = old;
    ::setenv(name, value.c_str(), 1);
  }
  ~ScopedEnv() {
    if (old_) {
      ::setenv(name_.c_str(), old_->c_str(), 1);
    } else {
      ::unsetenv(name_.c_str());
    }
  }

 private:
  std::string name_;
  std::optional<std::string> old_;
};

// A CA and a certificate for localhost and 127.0.0.1 signed by it, made once per test process.
struct TestCertificates {
  std::filesystem::path ca, cert, key;

  static const TestCertificates& get() {
    static TempDir dir;
    static const TestCertificates certs = make(dir.path());
    return certs;
  }

 private:
  static TestCertificates make(const std::filesystem::path& d) {
    std::ofstream(d / "ext.cnf") << "subjectAltName=DNS:localhost,IP:127.0.0.1\nbasicConstraints=CA:FALSE\n"
                                    "extendedKeyUsage=serverAuth\n";
    const std::string q = "cd '" + d.string() + "' && ";
    const std::string ec = " -newkey ec -pkeyopt ec_paramgen_curve:prime256v1 -nodes ";
    const std::string cmd =
        q + "openssl req -x509" + ec + "-keyout ca.key -out ca.pem -days 2 -subj '/CN=Nimbrel Test CA'" +
        " && openssl req" + ec + "-keyout server.key -out server.csr -subj /CN=localhost" +
        " && openssl x509 -req -in server.csr -CA ca.pem -CAkey ca.key -CAcreateserial -out server.pem -days "
        "2"
        " -extfile ext.cnf";
    if (std::system(("(" + cmd + ") >/dev/null 2>&1").c_str()) != 0)
      throw std::runtime_error("openssl failed");
    return {d / "ca.pem", d / "server.pem", d / "server.key"};
  }
};

// An in-process HTTPS server on 127.0.0.1. Tests set a handler per path before the client asks; a
// path without one answers 404. Every request is counted and its headers kept.
class TlsServer {
 public:
  using Handler = std::function<void(const httplib::Request&, httplib::Response&)>;

  TlsServer() : server_(TestCertificates::get().cert.c_str(), TestCertificates::get().key.c_str()) {
    server_.Get(R"(.*)", [this](const httplib::Request& req, httplib::Response& res) {
      Handler handler;
      {
        std::lock_guard lock(mutex_);
        ++hits_[req.path];
        requests_.push_back(req);
        auto it = handlers_.find(req.path);
        if (it != handlers_.end()) handler = it->second;
      }
      if (handler) {
        handler(req, res);
      } else {
        res.status = 404;
      }
    });
    port_ = server_.bind_to_any_port("127.0.0.1");
    thread_ = std::thread([this] { server_.listen_after_bind(); });
    // stop() is a no-op until the accept loop runs, so the destructor must not come first.
    while (!server_.is_running()) std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  ~TlsServer() {
    server_.stop();
    thread_.join();
  }

  void on(const std::string& path, Handler handler) {
    std::lock_guard lock(mutex_);
    handlers_[path] = std::move(handler);
  }
  // Answers the given statuses in turn (the last one repeats), each with `body`.
  void sequence(const std::string& path, std::vector<int> statuses, std::string body = "{}",
                std::string content_type = "application/json",
                std::multimap<std::string, std::string> headers = {}) {
    auto next = std::make_shared<std::atomic<std::size_t>>(0);
    on(path, [=](const httplib::Request&, httplib::Response& res) {
      std::size_t i = std::min(next->fetch_add(1), statuses.size() - 1);
      res.status = statuses[i];
      for (const auto& [k, v] : headers) res.set_header(k, v);
      res.set_content(body, content_type);
    });
  }

  int hits(const std::string& path) const {
    std::lock_guard lock(mutex_);
    auto it = hits_.find(path);
    return it == hits_.end() ? 0 : it->second;
  }
  httplib::Request last_request() const {
    std::lock_guard lock(mutex_);
    return requests_.back();
  }
  int port() const { return port_; }
  std::string origin(const std::string& host = "127.0.0.1") const {
    return "https://" + host + ":" + std::to_string(port_);
  }

 private:
  httplib::SSLServer server_;
  std::thread thread_;
  int port_ = 0;
  mutable std::mutex mutex_;
  std::map<std::string, Handler> handlers_;
  std::map<std::string, int> hits_;
  std::vector<httplib::Request> requests_;
};

// A monotonic clock that only moves when someone sleeps; every sleep is recorded.
class FakeTiming {
 public:
  Timing timing() {
    return Timing{[this] {
                    std::lock_guard lock(mutex_);
                    return now_;
                  },
                  [this](double seconds) {
                    std::lock_guard lock(mutex_);
                    sleeps_.push_back(seconds);
                    now_ += seconds;
                  }};
  }
  void advance(double seconds) {
    std::lock_guard lock(mutex_);
    now_ += seconds;
  }
  std::vector<double> sleeps() const {
    std::lock_guard lock(mutex_);
    return sleeps_;
  }
  double total() const {
    std::lock_guard lock(mutex_);
    double sum = 0;
    for (double s : sleeps_) sum += s;
    return sum;
  }

 private:
  mutable std::mutex mutex_;
  double now_ = 1000;
  std::vector<double> sleeps_;
};

// A port on 127.0.0.1 that was free a moment ago.
inline int free_port() {
  int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
  socklen_t len = sizeof addr;
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len);
  ::close(fd);
  return ntohs(addr.sin_port);
}

// A TCP socket listening on 127.0.0.1 at a port of the system's choosing, which `port` receives.
inline int listen_on_loopback(int& port, int backlog = 8) {
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
  ::listen(fd, backlog);
  socklen_t len = sizeof addr;
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len);
  port = ntohs(addr.sin_port);
  return fd;
}

inline bool port_accepts(int port) {
  int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(static_cast<uint16_t>(port));
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  bool ok = ::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0;
  ::close(fd);
  return ok;
}

inline bool program_exists(const std::string& name) {
  return std::system(("command -v " + name + " >/dev/null 2>&1").c_str()) == 0;
}

// A program run for the life of the object; it is ready once `port` accepts connections.
class ChildProcess {
 public:
  ChildProcess(std::vector<std::string> args, int port) {
    std::vector<char*> argv;
    for (auto& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
    posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", O_WRONLY, 0);
    int rc = posix_spawnp(&pid_, argv[0], &actions, nullptr, argv.data(), environ);
    posix_spawn_file_actions_destroy(&actions);
    if (rc != 0) throw std::runtime_error("cannot start " + args[0]);
    for (int i = 0; i < 500 && !port_accepts(port); ++i)
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    if (!port_accepts(port)) throw std::runtime_error(args[0] + " did not start listening");
  }
  ~ChildProcess() {
    ::kill(pid_, SIGTERM);
    int status = 0;
    ::waitpid(pid_, &status, 0);
  }
  ChildProcess(const ChildProcess&) = delete;
  ChildProcess& operator=(const ChildProcess&) = delete;

 private:
  pid_t pid_ = -1;
};

// A settings record in a temporary folder, with direct connections and no pacing unless a test
// says otherwise, and the web origin pointed at `origin`. SSL_CERT_FILE trusts the test CA.
class PixivSandbox {
 public:
  explicit PixivSandbox(const std::string& origin)
      : ca_env_("SSL_CERT_FILE", TestCertificates::get().ca.string()) {
    Config cfg;
    cfg.pixiv = origin;
    cfg.referer = origin + "/";
    init_config(cfg);
    settings_ = std::make_unique<Settings>(dir_ / "settings.json", dir_ / "backups");
    set({{"proxy_enabled", false}, {"rate_limit", 0}, {"retries", 3}, {"timeout", 5}});
  }
  void set(const Json& patch) {
    auto result = settings_->update(patch);
    if (!result.errors.empty()) throw std::runtime_error("settings refused: " + result.errors.front());
  }
  Settings& settings() { return *settings_; }
  const TempDir& dir() const { return dir_; }

 private:
  ScopedEnv ca_env_;
  TempDir dir_;
  std::unique_ptr<Settings> settings_;
};

}  // namespace nimbrel::testing
