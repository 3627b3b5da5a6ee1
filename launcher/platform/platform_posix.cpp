// The launcher's platform layer on Linux (and other POSIX systems).
#include <fcntl.h>
#include <netdb.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cctype>
#include <cerrno>
#include <cstring>
#include <ctime>

#include "platform/platform.hpp"

// Wraps POSIX calls for the launcher: starting and supervising the server, opening a browser,
// writing files, probing ports, talking over TCP and finding folders. Programs are started through
// one spawn helper, which takes its signal, group and descriptor settings from a SpawnSetup. The
// server's pid then goes to a PosixChild, whose lifetime also controls the process-wide signal
// handlers and the shared forwardTo value. System failures that matter to the caller become
// PlatformError with the operation and subject in the text, while log and standard error output
// gives up quietly.
extern char** environ;

namespace fs = std::filesystem;

namespace nimbrel::launcher::platform {
namespace {

std::string errorText(int error) { return std::strerror(error); }

[[noreturn]] void fail(const std::string& operation, const std::string& subject, int error) {
  throw PlatformError(operation + " " + subject + ": " + errorText(error));
}

// Treats a variable that is set but empty like one that is unset, so the fallbacks in installDir
// and the display checks also apply to HOME= or DISPLAY=.
std::optional<std::string> nonEmptyEnv(const char* name) {
  const char* value = std::getenv(name);
  if (value == nullptr || *value == '\0') return std::nullopt;
  return std::string(value);
}

// stat follows symbolic links, so a link to a program counts. The regular-file test is needed
// because folders normally pass X_OK too.
bool isExecutableFile(const fs::path& path) {
  struct stat info {};
  return ::stat(path.c_str(), &info) == 0 && S_ISREG(info.st_mode) && ::access(path.c_str(), X_OK) == 0;
}

// Absolute PATH entries only: an empty or relative entry would run a program from whatever folder
// the launcher was started in.
std::optional<fs::path> findOnPath(const std::string& name) {
  const std::string path = getEnv("PATH").value_or("");
  std::size_t start = 0;
  // With <= the last entry is handled even if it is empty, and start = size + 1 then ends the
  // loop. For "/usr/bin::bin" the entries are "/usr/bin", "" and "bin", and only the first is
  // searched.
  while (start <= path.size()) {
    std::size_t end = path.find(':', start);
    if (end == std::string::npos) end = path.size();
    const fs::path folder = path.substr(start, end - start);
    if (folder.is_absolute() && isExecutableFile(folder / name)) return folder / name;
    start = end + 1;
  }
  return std::nullopt;
}

// Owns the two posix_spawn objects for one start. They must be initialised before use and
// destroyed once, hence no copying. Callers add their descriptor actions to it before passing it
// to spawn.
struct SpawnSetup {
  posix_spawn_file_actions_t actions;
  posix_spawnattr_t attributes;
  explicit SpawnSetup(bool ownGroup = true) {
    posix_spawn_file_actions_init(&actions);
    posix_spawnattr_init(&attributes);
    // A group of its own: a terminal's Ctrl+C reaches the launcher only, which decides what the
    // child gets. The child starts with default signal handling and nothing blocked.
    sigset_t none, defaults;
    sigemptyset(&none);
    sigemptyset(&defaults);
    for (int sig : {SIGINT, SIGTERM, SIGHUP, SIGPIPE, SIGCHLD}) sigaddset(&defaults, sig);
    posix_spawnattr_setsigmask(&attributes, &none);
    posix_spawnattr_setsigdefault(&attributes, &defaults);
    // Group 0 means that the child's own pid becomes its group id, which is why forwardSignal can
    // address the server's group by the server's pid. The value has no effect unless the SETPGROUP
    // flag is set below.
    posix_spawnattr_setpgroup(&attributes, 0);
    short flags = POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF;
    if (ownGroup) flags |= POSIX_SPAWN_SETPGROUP;
    posix_spawnattr_setflags(&attributes, flags);
  }
  ~SpawnSetup() {
    posix_spawn_file_actions_destroy(&actions);
    posix_spawnattr_destroy(&attributes);
  }
  SpawnSetup(const SpawnSetup&) = delete;
  SpawnSetup& operator=(const SpawnSetup&) = delete;
};

// The result points into the given strings and ends with the null pointer that exec expects. It is
// valid only while the vector and its strings stay alive and unchanged.
std::vector<char*> pointers(std::vector<std::string>& texts) {
  std::vector<char*> result;
  for (auto& text : texts) result.push_back(text.data());
  result.push_back(nullptr);
  return result;
}

// Takes argv by value so that the strings behind args live until posix_spawn returns. The program
// is used as a path, without a PATH search, so callers resolve bare names with findOnPath first.
pid_t spawn(const fs::path& program, std::vector<std::string> argv, SpawnSetup& setup,
            char* const* environment) {
  auto args = pointers(argv);
  pid_t pid = 0;
  int error =
      ::posix_spawn(&pid, program.c_str(), &setup.actions, &setup.attributes, args.data(), environment);
  // posix_spawn returns the error number itself and does not report it through errno.
  if (error != 0) fail("fork/exec", program.string(), error);
  return pid;
}

// Turns a raw wait status into text: exit code 3 gives "exit status 3", and a SIGKILL gives
// "signal: killed", with the first letter of the system's name lowered.
std::string endText(int status) {
  if (WIFEXITED(status)) return "exit status " + std::to_string(WEXITSTATUS(status));
  if (WIFSIGNALED(status)) {
    std::string name = ::strsignal(WTERMSIG(status));
    if (!name.empty()) name[0] = static_cast<char>(std::tolower(static_cast<unsigned char>(name[0])));
    return "signal: " + name;
  }
  return "unknown status " + std::to_string(status);
}

// The server's process group while the launcher supervises it: an interrupt or termination of the
// launcher is passed on as a termination request, and the launcher then sees the server end.
std::atomic<pid_t> forwardTo{0};

// Runs as a signal handler, so it may only do async-signal-safe work such as kill. The group > 0
// test matters because kill with 0 would signal the launcher's own group.
void forwardSignal(int) {
  const pid_t group = forwardTo.load();
  if (group > 0) ::kill(-group, SIGTERM);
}

void installForwarding(pid_t group) {
  // The group is stored before the handlers go in, so a signal that arrives right after sigaction
  // already finds its target.
  forwardTo.store(group);
  struct sigaction action {};
  action.sa_handler = forwardSignal;
  // Lets a blocked waitpid resume after the handler has run, so the launcher keeps waiting for the
  // server's real end.
  action.sa_flags = SA_RESTART;
  sigemptyset(&action.sa_mask);
  for (int sig : {SIGINT, SIGTERM, SIGHUP}) ::sigaction(sig, &action, nullptr);
}

// Restores the default actions, not whatever was set before installForwarding. From here on an
// interrupt ends the launcher itself.
void removeForwarding() {
  forwardTo.store(0);
  struct sigaction action {};
  action.sa_handler = SIG_DFL;
  sigemptyset(&action.sa_mask);
  for (int sig : {SIGINT, SIGTERM, SIGHUP}) ::sigaction(sig, &action, nullptr);
}

// Handle on the running server. Forwarding is installed on construction and removed exactly once,
// by wait when the server has ended or otherwise by the destructor. The destructor neither kills
// nor reaps the process. As forwardTo holds a single group, only one such object should be alive
// at a time.
class PosixChild : public ChildProcess {
 public:
  explicit PosixChild(pid_t pid) : pid_(pid) { installForwarding(pid); }
  ~PosixChild() override {
    if (!ended_) removeForwarding();
  }
  void kill() override {
    // After the server has been reaped its pid may belong to an unrelated process, so nothing is
    // sent any more.
    if (!ended_) ::kill(pid_, SIGKILL);
  }
  ProcessEnd wait() override {
    // Browsers started along the way are reaped here as well; only the server's end counts.
    for (;;) {
      int status = 0;
      // -1 collects any child, including programs from startDetached, which nobody else waits for.
      // Their statuses are dropped by the pid comparison below.
      const pid_t got = ::waitpid(-1, &status, 0);
      if (got < 0) {
        if (errno == EINTR) continue;
        return {false, "wait: " + errorText(errno)};
      }
      if (got != pid_) continue;
      ended_ = true;
      removeForwarding();
      const bool success = WIFEXITED(status) && WEXITSTATUS(status) == 0;
      return {success, endText(status)};
    }
  }

 private:
  pid_t pid_;
  bool ended_ = false;
};

// Waits for one particular child, leaving others to their own waiters, and returns the raw status.
// -1 means that waiting itself failed, so callers check the sign before using the W macros.
int waitFor(pid_t pid) {
  int status = 0;
  while (::waitpid(pid, &status, 0) < 0) {
    if (errno != EINTR) return -1;
  }
  return status;
}

}  // namespace

fs::path fromUtf8(const std::string& text) { return fs::path(text); }
std::string toUtf8(const fs::path& path) { return path.string(); }

// Keeps "unset" (nullopt) apart from "set but empty" (an empty string); nonEmptyEnv is the variant
// that merges them.
std::optional<std::string> getEnv(const std::string& name) {
  const char* value = std::getenv(name.c_str());
  if (value == nullptr) return std::nullopt;
  return std::string(value);
}

std::vector<std::string> environmentEntries() {
  std::vector<std::string> entries;
  for (char** entry = environ; *entry != nullptr; ++entry) entries.emplace_back(*entry);
  return entries;
}

// Follows the XDG convention with its usual default under HOME. With neither variable set the
// result is a relative path, resolved against the current folder.
fs::path installDir() {
  if (auto data = nonEmptyEnv("XDG_DATA_HOME")) return fs::path(*data) / "Nimbrel";
  if (auto home = nonEmptyEnv("HOME")) return fs::path(*home) / ".local" / "share" / "Nimbrel";
  return "Nimbrel";
}

// Recognises an installed layout from the launcher's real location: /opt/app/bin/launcher leads to
// /opt/app/lib/nimbrel. The folder counts only if it holds both the server program and the web
// folder; otherwise the result is nullopt, not an error.
std::optional<fs::path> installedRuntimeDir() {
  std::error_code ec;
  const fs::path self = fs::read_symlink("/proc/self/exe", ec);
  if (ec || self.parent_path().filename() != "bin") return std::nullopt;
  const fs::path runtime = self.parent_path().parent_path() / "lib" / "nimbrel";
  if (!fs::is_regular_file(runtime / "nimbrel-server", ec) || !fs::is_directory(runtime / "web", ec))
    return std::nullopt;
  return runtime;
}

fs::path defaultDownloadDir() { return fs::path(nonEmptyEnv("HOME").value_or("")) / "Downloads" / "Pixiv"; }

const char* dataDirUsage() { return "数据目录（默认 ~/.local/share/Nimbrel/data）"; }
const char* downloadDirUsage() { return "下载根目录（默认 ~/Downloads/Pixiv）"; }

const EnvironmentRules& environmentRules() {
  // POSIX names are case-sensitive; the system's CA certificates serve unless a runtime brings its own.
  static const EnvironmentRules rules{false, ':', true};
  return rules;
}

// Creates each missing parent in turn. "/a/b/" is walked as "/", "a", "b" and an empty last
// element, and the root and the empty element need no mkdir.
void makeFolders(const fs::path& folder) {
  if (folder.empty()) return;
  fs::path partial;
  for (const auto& element : folder) {
    partial /= element;
    if (element.empty() || element == "/") continue;
    if (::mkdir(partial.c_str(), 0755) == 0) continue;
    // Saved at once because the stat below may overwrite errno. Trying mkdir first and looking
    // afterwards also accepts a folder that another process creates in the meantime.
    const int error = errno;
    struct stat info {};
    if (::stat(partial.c_str(), &info) == 0 && S_ISDIR(info.st_mode)) continue;
    // EEXIST here means that something other than a folder has the name, so "not a directory"
    // tells the user more than "file exists".
    fail("mkdir", partial.string(), error == EEXIST ? ENOTDIR : error);
  }
}

AppendFile::AppendFile(const fs::path& path) {
  // O_APPEND puts every write at the current end of the file, so launcher lines and server output
  // sharing this descriptor do not overwrite each other. O_CLOEXEC keeps the descriptor itself out
  // of children; startServerProcess passes it on through dup2.
  const int fd = ::open(path.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0644);
  if (fd < 0) fail("open", path.string(), errno);
  handle_ = fd;
}

AppendFile::~AppendFile() { ::close(static_cast<int>(handle_)); }

void AppendFile::write(const std::string& text) {
  std::size_t done = 0;
  while (done < text.size()) {
    const ssize_t n = ::write(static_cast<int>(handle_), text.data() + done, text.size() - done);
    if (n < 0 && errno == EINTR) continue;
    // Errors are dropped on purpose of the loop's contract: the rest of the text is lost, but the
    // caller carries on.
    if (n <= 0) return;
    done += static_cast<std::size_t>(n);
  }
}

// Writes go to a hidden temporary file beside the target, so the rename in commit stays within one
// folder. For "/a/x.json", pid 42 and the first use, the name is "/a/.x.json.tmp-42-0". The
// counter separates several files in one process, and O_EXCL refuses a name that already exists.
ReplacementFile::ReplacementFile(const fs::path& target, bool executable) : target_(target), handle_(-1) {
  static std::atomic<unsigned> sequence{0};
  temporary_ = target.parent_path() / ("." + target.filename().string() + ".tmp-" +
                                       std::to_string(::getpid()) + "-" + std::to_string(sequence++));
  const int fd =
      ::open(temporary_.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, executable ? 0755 : 0644);
  if (fd < 0) fail("open", temporary_.string(), errno);
  handle_ = fd;
}

// Without a commit the temporary file is closed and removed, so an exception during writing leaves
// the target as it was.
ReplacementFile::~ReplacementFile() {
  if (!open_) return;
  ::close(static_cast<int>(handle_));
  ::unlink(temporary_.c_str());
}

void ReplacementFile::write(const char* data, std::size_t size) {
  std::size_t done = 0;
  while (done < size) {
    const ssize_t n = ::write(static_cast<int>(handle_), data + done, size - done);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) fail("write", temporary_.string(), errno);
    done += static_cast<std::size_t>(n);
  }
}

void ReplacementFile::commit() {
  // Cleared before anything can throw, because from here commit does its own cleanup and the
  // destructor must not close the descriptor a second time.
  open_ = false;
  // Close is checked because some file systems report a failed write only then; the target must
  // not be replaced by such a file.
  if (::close(static_cast<int>(handle_)) != 0) {
    const int error = errno;
    ::unlink(temporary_.c_str());
    fail("close", temporary_.string(), error);
  }
  if (::rename(temporary_.c_str(), target_.c_str()) != 0) {
    const int error = errno;
    ::unlink(temporary_.c_str());
    fail("rename", target_.string(), error);
  }
}

// Returns nullopt if the address could be bound and listened on, otherwise the reason as text. An
// empty host with AI_PASSIVE means the wildcard address. Only the first address found is tried,
// and the probe socket is closed before returning.
std::optional<std::string> tryListen(const std::string& host, int port) {
  addrinfo hints{};
  hints.ai_family = AF_UNSPEC;
  hints.ai_socktype = SOCK_STREAM;
  hints.ai_flags = AI_PASSIVE;
  addrinfo* found = nullptr;
  const std::string service = std::to_string(port);
  if (int rc = ::getaddrinfo(host.empty() ? nullptr : host.c_str(), service.c_str(), &hints, &found);
      rc != 0) {
    return std::string(::gai_strerror(rc));
  }
  std::optional<std::string> problem;
  const int fd = ::socket(found->ai_family, found->ai_socktype | SOCK_CLOEXEC, found->ai_protocol);
  if (fd < 0) {
    problem = errorText(errno);
  } else {
    // As the server does (and Go's listener on Linux): a port whose last connections linger in
    // TIME_WAIT is free for a new listener.
    int yes = 1;
    ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &yes, sizeof yes);
    if (::bind(fd, found->ai_addr, found->ai_addrlen) != 0 || ::listen(fd, SOMAXCONN) != 0) {
      problem = errorText(errno);
    }
    ::close(fd);
  }
  ::freeaddrinfo(found);
  return problem;
}

namespace {

int millisecondsLeft(Clock::time_point deadline) {
  const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
  // Zero makes poll check once without blocking. The cap keeps a distant deadline within poll's
  // int argument.
  return left.count() <= 0 ? 0 : static_cast<int>(std::min<long long>(left.count(), 1 << 30));
}

void waitReady(int fd, short events, Clock::time_point deadline) {
  // The remaining time is computed afresh on each round, so interrupting signals cannot extend the
  // deadline. A return may also mean an error or hang-up on the socket, which the caller's next
  // call then reports.
  for (;;) {
    pollfd entry{fd, events, 0};
    const int rc = ::poll(&entry, 1, millisecondsLeft(deadline));
    if (rc > 0) return;
    if (rc == 0) throw PlatformError("i/o timeout");
    if (errno != EINTR) throw PlatformError("poll: " + errorText(errno));
  }
}

}  // namespace

TcpConnection::TcpConnection(const std::string& numericHost, int port, Clock::time_point deadline)
    : socket_(-1), deadline_(deadline) {
  addrinfo hints{};
  hints.ai_family = AF_UNSPEC;
  hints.ai_socktype = SOCK_STREAM;
  // Only literal addresses are accepted, so no name lookup can block outside the deadline.
  hints.ai_flags = AI_NUMERICHOST | AI_NUMERICSERV;
  addrinfo* found = nullptr;
  const std::string service = std::to_string(port);
  if (int rc = ::getaddrinfo(numericHost.c_str(), service.c_str(), &hints, &found); rc != 0) {
    throw PlatformError(std::string("dial ") + numericHost + ": " + ::gai_strerror(rc));
  }
  const int fd = ::socket(found->ai_family, found->ai_socktype | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
  if (fd < 0) {
    ::freeaddrinfo(found);
    throw PlatformError("socket: " + errorText(errno));
  }
  socket_ = fd;
  const int rc = ::connect(fd, found->ai_addr, found->ai_addrlen);
  ::freeaddrinfo(found);
  if (rc != 0) {
    if (errno != EINPROGRESS) {
      const int error = errno;
      ::close(fd);
      throw PlatformError("connect: " + errorText(error));
    }
    // A throwing constructor never reaches the destructor, so each failure path closes the
    // descriptor itself.
    try {
      waitReady(fd, POLLOUT, deadline_);
    } catch (...) {
      ::close(fd);
      throw;
    }
    // Being writable only says that the attempt has finished. SO_ERROR tells whether it succeeded,
    // with 0 meaning connected.
    int error = 0;
    socklen_t length = sizeof error;
    ::getsockopt(fd, SOL_SOCKET, SO_ERROR, &error, &length);
    if (error != 0) {
      ::close(fd);
      throw PlatformError("connect: " + errorText(error));
    }
  }
}

TcpConnection::~TcpConnection() { ::close(static_cast<int>(socket_)); }

void TcpConnection::sendAll(const std::string& data) {
  const int fd = static_cast<int>(socket_);
  std::size_t done = 0;
  while (done < data.size()) {
    waitReady(fd, POLLOUT, deadline_);
    // MSG_NOSIGNAL turns a closed peer into an EPIPE error instead of a SIGPIPE that would end the
    // launcher.
    const ssize_t n = ::send(fd, data.data() + done, data.size() - done, MSG_NOSIGNAL);
    if (n < 0) {
      if (errno == EINTR || errno == EAGAIN) continue;
      throw PlatformError("write: " + errorText(errno));
    }
    done += static_cast<std::size_t>(n);
  }
}

// Returns as soon as some bytes are there, possibly fewer than size; 0 means that the peer has
// closed its side. The deadline is the one given at construction, shared by connecting, sending
// and receiving.
std::size_t TcpConnection::receive(char* buffer, std::size_t size) {
  const int fd = static_cast<int>(socket_);
  for (;;) {
    waitReady(fd, POLLIN, deadline_);
    const ssize_t n = ::recv(fd, buffer, size, 0);
    if (n >= 0) return static_cast<std::size_t>(n);
    if (errno != EINTR && errno != EAGAIN) throw PlatformError("read: " + errorText(errno));
  }
}

std::unique_ptr<ChildProcess> startServerProcess(const ServerCommand& command, const AppendFile& output) {
  SpawnSetup setup;
  const int out = static_cast<int>(output.native());
  // The actions run in the child in the order they are added: empty input, then both outputs onto
  // the log, then the change of folder before the program is executed.
  posix_spawn_file_actions_addopen(&setup.actions, 0, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_adddup2(&setup.actions, out, 1);
  posix_spawn_file_actions_adddup2(&setup.actions, out, 2);
  posix_spawn_file_actions_addchdir_np(&setup.actions, command.workingFolder.c_str());
  std::vector<std::string> argv{command.executable.string()};
  argv.insert(argv.end(), command.arguments.begin(), command.arguments.end());
  // A copy, because pointers needs mutable strings. It must stay alive until spawn has returned.
  std::vector<std::string> environment = command.environment;
  auto envp = pointers(environment);
  return std::make_unique<PosixChild>(spawn(command.executable, std::move(argv), setup, envp.data()));
}

void startDetached(const fs::path& program, const std::vector<std::string>& arguments) {
  SpawnSetup setup;
  posix_spawn_file_actions_addopen(&setup.actions, 0, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_addopen(&setup.actions, 1, "/dev/null", O_WRONLY, 0);
  posix_spawn_file_actions_adddup2(&setup.actions, 1, 2);
  std::vector<std::string> argv{program.string()};
  argv.insert(argv.end(), arguments.begin(), arguments.end());
  // The pid is not kept. The program runs in its own group, so a Ctrl+C in the launcher's terminal
  // does not reach it, and PosixChild::wait reaps it if it ends during supervision.
  spawn(program, std::move(argv), setup, environ);
}

std::vector<fs::path> browserCandidates() {
  std::vector<fs::path> found;
  for (const char* name : {"microsoft-edge", "google-chrome", "chromium"}) {
    if (auto path = findOnPath(name)) found.push_back(*path);
  }
  return found;
}

void openWithDesktop(const std::string& address) {
  auto opener = findOnPath("xdg-open");
  if (!opener) throw PlatformError("exec: \"xdg-open\": executable file not found in $PATH");
  startDetached(*opener, {address});
}

void requireDisplay() {
  if (!nonEmptyEnv("DISPLAY") && !nonEmptyEnv("WAYLAND_DISPLAY")) {
    throw PlatformError("没有图形界面（DISPLAY 与 WAYLAND_DISPLAY 均未设置）");
  }
}

void showMessageBox(const std::string& text) {
  const bool display = nonEmptyEnv("DISPLAY") || nonEmptyEnv("WAYLAND_DISPLAY");
  if (display) {
    if (auto zenity = findOnPath("zenity")) {
      try {
        // In the launcher's own group: the box belongs to it like any dialog of its own.
        SpawnSetup setup(false);
        posix_spawn_file_actions_addopen(&setup.actions, 0, "/dev/null", O_RDONLY, 0);
        posix_spawn_file_actions_addopen(&setup.actions, 1, "/dev/null", O_WRONLY, 0);
        posix_spawn_file_actions_adddup2(&setup.actions, 1, 2);
        const pid_t pid =
            spawn(*zenity, {zenity->string(), "--error", "--no-markup", "--title=Nimbrel", "--text=" + text},
                  setup, environ);
        const int status = waitFor(pid);
        // 0 is the OK button. Anything else may be a stale display that showed nothing (or a box
        // closed by its window button): the text then goes to standard error as well.
        if (status >= 0 && WIFEXITED(status) && WEXITSTATUS(status) == 0) return;
      } catch (const PlatformError&) {
      }
    }
  }
  writeStderr(text + "\n");
}

std::string localTimestamp() {
  const std::time_t now = std::time(nullptr);
  std::tm local{};
  ::localtime_r(&now, &local);
  // The format gives 19 characters for a four-digit year, for example "2024-01-31 08:05:09", plus
  // the NUL.
  char text[32];
  std::strftime(text, sizeof text, "%Y-%m-%d %H:%M:%S", &local);
  return text;
}

void writeStderr(const std::string& text) {
  std::size_t done = 0;
  while (done < text.size()) {
    const ssize_t n = ::write(2, text.data() + done, text.size() - done);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return;
    done += static_cast<std::size_t>(n);
  }
}

}  // namespace nimbrel::launcher::platform
