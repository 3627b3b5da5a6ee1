#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <climits>
#include <cstdlib>
#include <mutex>
#include <optional>
#include <set>
#include <stdexcept>
#include <system_error>
#include <thread>

#include "platform/files.hpp"
#include "platform/process.hpp"

extern char** environ;

namespace nimbrel {

namespace {

using Clock = std::chrono::steady_clock;

// Captured output is kept to its last few megabytes: the end is what explains a failure, and a
// chatty child must not grow the server without bound.
constexpr std::size_t kCaptureLimit = 4 << 20;

struct Fd {
  int fd = -1;
  Fd() = default;
  Fd(const Fd&) = delete;
  Fd& operator=(const Fd&) = delete;
  ~Fd() { reset(); }
  void reset() {
    if (fd >= 0) ::close(fd);
    fd = -1;
  }
};

// Close-on-exec from the start, so a child started by another thread at the same moment never
// holds our write ends open (its reader would wait for an end of file that does not come).
void make_pipe(Fd& read_end, Fd& write_end) {
  int fds[2];
  if (::pipe2(fds, O_CLOEXEC) != 0) throw_errno("pipe");
  read_end.fd = fds[0];
  write_end.fd = fds[1];
}

// Children that run_process waits for, so that a stopping server can end them.
std::mutex g_children_mutex;
std::set<pid_t> g_children;
bool g_children_killed = false;

// Between fork and exec only async-signal-safe calls: other threads may hold any lock.
[[noreturn]] void exec_child(const char* program, char* const* args, pid_t parent, int out_fd, int err_fd,
                             int report_fd) {
  // Killed with the thread that waits for it, and so with the server, even by SIGKILL.
  ::prctl(PR_SET_PDEATHSIG, SIGKILL);
  if (::getppid() != parent) ::_exit(127);  // the server died before the line above
  // Its own process group, so that a kill after the deadline reaches whatever it started.
  ::setpgid(0, 0);
  const int null_fd = ::open("/dev/null", O_RDONLY);
  if (null_fd < 0 || ::dup2(null_fd, 0) < 0 || ::dup2(out_fd, 1) < 0 || ::dup2(err_fd, 2) < 0 ||
      ::dup2(report_fd, 3) < 0 || ::fcntl(3, F_SETFD, FD_CLOEXEC) < 0) {
    const int e = errno;
    [[maybe_unused]] const ssize_t n = ::write(report_fd, &e, sizeof e);
    ::_exit(127);
  }
  // Whatever the server has open without close-on-exec (its sockets among them) stays with it.
  ::closefrom(4);
  // The server ignores SIGPIPE and blocks the stop signals; neither must reach the child so.
  struct sigaction dfl {};
  dfl.sa_handler = SIG_DFL;
  ::sigaction(SIGPIPE, &dfl, nullptr);
  sigset_t none;
  sigemptyset(&none);
  ::sigprocmask(SIG_SETMASK, &none, nullptr);
  ::execve(program, args, environ);
  const int e = errno;
  [[maybe_unused]] const ssize_t n = ::write(3, &e, sizeof e);
  ::_exit(127);
}

pid_t start_child(const std::vector<std::string>& argv, int out_fd, int err_fd) {
  const std::string program = find_program(argv.front());
  std::vector<char*> args;
  args.reserve(argv.size() + 1);
  for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
  args.push_back(nullptr);

  // The child reports a failed exec through this pipe; a successful exec closes it empty.
  Fd report_read, report_write;
  make_pipe(report_read, report_write);
  const pid_t parent = ::getpid();
  const pid_t pid = ::fork();
  if (pid == 0) exec_child(program.c_str(), args.data(), parent, out_fd, err_fd, report_write.fd);
  if (pid < 0) throw_errno("fork");
  report_write.reset();
  int child_errno = 0;
  ssize_t n;
  do {
    n = ::read(report_read.fd, &child_errno, sizeof child_errno);
  } while (n < 0 && errno == EINTR);
  if (n == static_cast<ssize_t>(sizeof child_errno)) {
    int status = 0;
    while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
    }
    throw std::system_error(child_errno, std::generic_category(), argv.front());
  }
  return pid;
}

void append_capped(std::string& buffer, const char* data, std::size_t n) {
  buffer.append(data, n);
  if (buffer.size() > 2 * kCaptureLimit) buffer.erase(0, buffer.size() - kCaptureLimit);
}

int wait_status(pid_t pid) {
  int status = 0;
  while (::waitpid(pid, &status, 0) < 0) {
    if (errno != EINTR) return -1;
  }
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

}  // namespace

ProcessResult run_process(const std::vector<std::string>& argv, double timeout_seconds) {
  if (argv.empty() || argv.front().empty()) throw std::invalid_argument("run_process: no program");

  Fd out_read, out_write, err_read, err_write;
  make_pipe(out_read, out_write);
  make_pipe(err_read, err_write);

  pid_t pid = 0;
  {
    // Registered before a stop can look, and never started once a stop has killed the others.
    std::lock_guard lock(g_children_mutex);
    if (g_children_killed) throw std::system_error(ECANCELED, std::generic_category(), argv.front());
    pid = start_child(argv, out_write.fd, err_write.fd);
    g_children.insert(pid);
  }
  struct Unregister {
    pid_t pid;
    ~Unregister() {
      std::lock_guard lock(g_children_mutex);
      g_children.erase(pid);
    }
  } unregister{pid};
  out_write.reset();
  err_write.reset();

  std::optional<Clock::time_point> deadline;
  if (timeout_seconds > 0) {
    deadline = Clock::now() +
               std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double>(timeout_seconds));
  }
  auto left_ms = [&]() -> int {
    if (!deadline) return -1;
    const auto left = std::chrono::ceil<std::chrono::milliseconds>(*deadline - Clock::now()).count();
    return static_cast<int>(std::clamp<long long>(left, 0, INT_MAX));
  };

  ProcessResult result;
  Fd* sources[2] = {&out_read, &err_read};
  std::string* sinks[2] = {&result.out, &result.err};
  char buffer[64 * 1024];
  while (out_read.fd >= 0 || err_read.fd >= 0) {
    const int wait_ms = left_ms();
    if (wait_ms == 0) {
      result.timed_out = true;
      break;
    }
    pollfd fds[2] = {{out_read.fd, POLLIN, 0}, {err_read.fd, POLLIN, 0}};
    const int ready = ::poll(fds, 2, wait_ms);
    if (ready < 0) {
      if (errno == EINTR) continue;
      result.timed_out = true;  // cannot watch the child any more: stop it like a late one
      break;
    }
    for (int i = 0; i < 2; ++i) {
      if (fds[i].fd < 0 || fds[i].revents == 0) continue;
      const ssize_t n = ::read(fds[i].fd, buffer, sizeof buffer);
      if (n > 0) {
        append_capped(*sinks[i], buffer, static_cast<std::size_t>(n));
      } else if (n == 0 || (errno != EINTR && errno != EAGAIN)) {
        sources[i]->reset();
      }
    }
  }

  // Both streams are closed; the child usually ends at the same moment, but it may linger.
  while (!result.timed_out) {
    int status = 0;
    const pid_t done = ::waitpid(pid, &status, WNOHANG);
    if (done == pid) {
      result.exit_code = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
      return result;
    }
    if (done < 0 && errno != EINTR) return result;
    if (left_ms() == 0) {
      result.timed_out = true;
      break;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }

  ::kill(-pid, SIGKILL);
  ::kill(pid, SIGKILL);
  wait_status(pid);
  result.exit_code = -1;
  return result;
}

void kill_child_processes() {
  std::lock_guard lock(g_children_mutex);
  g_children_killed = true;
  for (pid_t pid : g_children) {
    ::kill(-pid, SIGKILL);
    ::kill(pid, SIGKILL);
  }
}

std::string find_program(const std::string& name) {
  if (name.empty() || name.find('/') != std::string::npos) return name;
  const char* path = std::getenv("PATH");
  const std::string dirs = path ? path : "/usr/local/bin:/usr/bin:/bin";
  std::size_t start = 0;
  while (start <= dirs.size()) {
    std::size_t end = dirs.find(':', start);
    if (end == std::string::npos) end = dirs.size();
    std::string dir = dirs.substr(start, end - start);
    if (dir.empty()) dir = ".";
    const std::string candidate = dir + "/" + name;
    struct stat st {};
    if (::stat(candidate.c_str(), &st) == 0 && S_ISREG(st.st_mode) &&
        ::access(candidate.c_str(), X_OK) == 0) {
      return candidate;
    }
    start = end + 1;
  }
  return name;
}

}  // namespace nimbrel
