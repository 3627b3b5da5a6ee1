#pragma once
// The launcher's platform layer: everything it needs of the operating system, in one header.
// platform_posix.cpp (Linux) and platform_win32.cpp (Windows, built with mingw-w64) implement it;
// CMake compiles the one that matches the target. The start-up logic above this layer is the same
// on both. Every function throws PlatformError with the platform's error text on failure unless it
// says otherwise; callers that need to say which step failed put their prefix in front. Text
// crossing this header is UTF-8.
#include <chrono>
#include <filesystem>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

namespace nimbrel::launcher::platform {

using Clock = std::chrono::steady_clock;

// A failure of the operating system, with its own text ("mkdir /x: Permission denied").
class PlatformError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

// ---- text and paths

std::filesystem::path fromUtf8(const std::string& text);
std::string toUtf8(const std::filesystem::path& path);

// ---- environment and folders

// The variable's value, or nothing when it is not set.
std::optional<std::string> getEnv(const std::string& name);
// This process's environment as "name=value" entries, in its order.
std::vector<std::string> environmentEntries();
// The per-user install directory ("installDir", mapped to this platform), computed anew
// at each call; a bare relative "Nimbrel" when no per-user folder is known.
std::filesystem::path installDir();
// The runtime that a system package installed beside this executable, or nothing. Linux: the
// launcher installed as <prefix>/bin/nimbrel (the Debian package's /usr/bin/nimbrel) finds the
// server and the front end in <prefix>/lib/nimbrel and lays nothing out in the user's folder.
// Windows: always nothing.
std::optional<std::filesystem::path> installedRuntimeDir();
// The user's home folder + Downloads + Pixiv (relative when the home folder is unknown).
std::filesystem::path defaultDownloadDir();
// Usage texts of -data-dir and -download-dir, naming this platform's defaults.
const char* dataDirUsage();
const char* downloadDirUsage();

// How the environment handed to the server is built on this platform (setEnv).
struct EnvironmentRules {
  bool namesIgnoreCase;      // Windows: "Path=" matches PATH
  char listSeparator;        // between PATH entries
  bool certOnlyWhenPresent;  // SSL_CERT_FILE only when the runtime holds cacert.pem
};
const EnvironmentRules& environmentRules();

// ---- files

// Creates the folder and its parents (mode 0755). Throws with the platform's text.
void makeFolders(const std::filesystem::path& folder);
// The path made absolute (against the working folder) and cleaned, without a trailing separator.
// The same on every platform (platform.cpp). Throws with the library's text.
std::filesystem::path absolute(const std::filesystem::path& path);

// A file opened for appending (created when missing, mode 0644), closed by the destructor. It is
// what the server's standard output and error are sent to.
class AppendFile {
 public:
  explicit AppendFile(const std::filesystem::path& path);  // throws
  ~AppendFile();
  AppendFile(const AppendFile&) = delete;
  AppendFile& operator=(const AppendFile&) = delete;
  void write(const std::string& text);  // best effort
  std::intptr_t native() const { return handle_; }

 private:
  std::intptr_t handle_;
};

// A file written beside `target` under a temporary name and renamed over it by commit(), so that a
// target in use (a running server: "text file busy") is replaced, never truncated. Mode 0755 when
// `executable`, else 0644 (less the umask). Dropped before commit(), the temporary file is removed.
class ReplacementFile {
 public:
  ReplacementFile(const std::filesystem::path& target, bool executable);  // throws
  ~ReplacementFile();
  ReplacementFile(const ReplacementFile&) = delete;
  ReplacementFile& operator=(const ReplacementFile&) = delete;
  void write(const char* data, std::size_t size);  // throws
  void commit();                                   // throws

 private:
  std::filesystem::path target_;
  std::filesystem::path temporary_;
  std::intptr_t handle_;
  bool open_ = true;
};

// ---- network

// Tries to listen on host:port (the port probe of pickPort) and closes the listener at once.
// Returns the platform's error text, or nothing when listening worked.
std::optional<std::string> tryListen(const std::string& host, int port);

// A TCP connection to a numeric address with a deadline on every step.
class TcpConnection {
 public:
  // Throws when the connection is refused or the deadline passes first.
  TcpConnection(const std::string& numericHost, int port, Clock::time_point deadline);
  ~TcpConnection();
  TcpConnection(const TcpConnection&) = delete;
  TcpConnection& operator=(const TcpConnection&) = delete;
  void sendAll(const std::string& data);  // throws
  // Up to `size` bytes; 0 at the end of the stream. Throws on an error or when the deadline passes.
  std::size_t receive(char* buffer, std::size_t size);

 private:
  std::intptr_t socket_;
  Clock::time_point deadline_;
};

// ---- processes

// How a child process ended.
struct ProcessEnd {
  bool success = false;  // exit status 0
  std::string text;      // "exit status 3", "signal: killed", or the waiting failure
};

// A child process that the launcher supervises.
class ChildProcess {
 public:
  virtual ~ChildProcess() = default;
  virtual void kill() = 0;        // best effort
  virtual ProcessEnd wait() = 0;  // blocks until the process ends
};

struct ServerCommand {
  std::filesystem::path executable;
  std::vector<std::string> arguments;
  std::filesystem::path workingFolder;
  std::vector<std::string> environment;  // the complete environment, "name=value" entries
};

// Starts the server: both outputs to `output`, no window and no console (Windows), its own
// process group (POSIX) so that a terminal's interrupt reaches the launcher, which forwards it.
std::unique_ptr<ChildProcess> startServerProcess(const ServerCommand& command, const AppendFile& output);

// Starts a program without waiting for it; its outputs are discarded. Throws when it cannot start.
void startDetached(const std::filesystem::path& program, const std::vector<std::string>& arguments);

// ---- desktop

// Browsers to try, in order, with "--app=<address>" and "--window-size=1440,900": on Windows the
// Edge and Chrome candidates that exist, on Linux the first of microsoft-edge, google-chrome and
// chromium found on PATH.
std::vector<std::filesystem::path> browserCandidates();
// The desktop's own way to open an address ("rundll32.exe url.dll,FileProtocolHandler", xdg-open).
void openWithDesktop(const std::string& address);
// Throws when this session cannot show windows at all (Linux without DISPLAY or WAYLAND_DISPLAY).
void requireDisplay();
// A message box with the caption "Nimbrel" and an error icon; returns when it is closed. Where no
// box can be shown, the text and a line feed go to standard error.
void showMessageBox(const std::string& text);

// The local time as "2006-01-02 15:04:05".
std::string localTimestamp();
// Writes to standard error (best effort).
void writeStderr(const std::string& text);

}  // namespace nimbrel::launcher::platform
