// The launcher's platform layer on Windows (built with mingw-w64; tested under wine).
#ifndef WIN32_LEAN_AND_MEAN
#define WIN32_LEAN_AND_MEAN
#endif
// winsock2.h before windows.h, which would otherwise bring the old winsock.h.
// clang-format off
#include <winsock2.h>
#include <windows.h>
#include <ws2tcpip.h>
// clang-format on

#include <atomic>
#include <cwchar>

#include "platform/platform.hpp"
#include "platform/utf16_win32.hpp"

namespace fs = std::filesystem;

namespace nimbrel::launcher::platform {
namespace {

// Lets Windows allocate the message, which is why it is released with LocalFree. IGNORE_INSERTS
// leaves placeholders such as %1 alone, as no values are supplied for them. System messages end in
// a line break, which is trimmed so that the text fits inside a longer line; a code without a
// message gives "Windows error" and the number.
std::string errorText(DWORD code) {
  wchar_t* buffer = nullptr;
  const DWORD n = FormatMessageW(
      FORMAT_MESSAGE_ALLOCATE_BUFFER | FORMAT_MESSAGE_FROM_SYSTEM | FORMAT_MESSAGE_IGNORE_INSERTS, nullptr,
      code, 0, reinterpret_cast<wchar_t*>(&buffer), 0, nullptr);
  std::wstring text = n ? std::wstring(buffer, n) : L"Windows error " + std::to_wstring(code);
  if (buffer) LocalFree(buffer);
  while (!text.empty() && (text.back() == L'\n' || text.back() == L'\r' || text.back() == L' '))
    text.pop_back();
  return narrow(text);
}

// Takes the code as an argument because cleanup calls can change the thread's last error; callers
// that clean up first save it beforehand.
[[noreturn]] void fail(const std::string& operation, const std::string& subject, DWORD code) {
  throw PlatformError(operation + " " + subject + ": " + errorText(code));
}

std::optional<std::string> nonEmptyEnv(const char* name) {
  auto value = getEnv(name);
  if (!value || value->empty()) return std::nullopt;
  return value;
}

void startWinsock() {
  // A static initialiser runs once even with several threads, so every socket entry point can call
  // this freely. The result is not reported here: after a failed start the next Winsock call
  // returns an error. Winsock stays loaded until the process ends.
  static const bool started = [] {
    WSADATA data;
    return WSAStartup(MAKEWORD(2, 2), &data) == 0;
  }();
  (void)started;
}

// Go's syscall.EscapeArg: quotes an argument so that CommandLineToArgvW gives it back unchanged.
std::wstring quoteArgument(const std::wstring& arg) {
  if (arg.empty()) return L"\"\"";
  // Backslashes alone need no quoting, since they are special only before a quote: C:\dir\file
  // passes unchanged.
  if (arg.find_first_of(L" \t\"") == std::wstring::npos) return arg;
  std::wstring out = L"\"";
  // Counts the backslashes seen but not yet written, because how many to write depends on the
  // character that follows them.
  std::size_t slashes = 0;
  for (wchar_t c : arg) {
    if (c == L'\\') {
      ++slashes;
      continue;
    }
    // Before a quote, n backslashes become 2n + 1: the pairs read back as n and the odd one
    // escapes the quote. So a\"b, with one backslash, is written with three. Before any other
    // character the run is copied as it is.
    if (c == L'"')
      out.append(slashes * 2 + 1, L'\\');
    else
      out.append(slashes, L'\\');
    slashes = 0;
    out += c;
  }
  out.append(slashes * 2, L'\\');
  return out + L"\"";
}

// Windows passes one string rather than an argument array, so each part is quoted by itself and
// joined with spaces. The program comes first because the child expects it as argument zero.
std::wstring commandLine(const fs::path& program, const std::vector<std::string>& arguments) {
  std::wstring line = quoteArgument(program.wstring());
  for (const auto& arg : arguments) line += L" " + quoteArgument(wide(arg));
  return line;
}

// Like Go's exec.LookPath for a bare name: the folders of PATH only, never the current one.
fs::path lookPath(const fs::path& program) {
  // A program given with a folder is returned as it is, without checking that it exists;
  // CreateProcessW reports that case.
  if (program.has_parent_path()) return program;
  const std::string path = getEnv("PATH").value_or("");
  std::size_t start = 0;
  while (start <= path.size()) {
    std::size_t end = path.find(';', start);
    if (end == std::string::npos) end = path.size();
    const fs::path folder = fromUtf8(path.substr(start, end - start));
    start = end + 1;
    std::error_code error;
    // Empty and relative entries are skipped. No extension is added, so the name must already
    // carry its .exe. The error_code overload makes an unreadable folder count as "not found here"
    // instead of throwing.
    if (folder.is_absolute() && fs::is_regular_file(folder / program, error)) return folder / program;
  }
  throw PlatformError("exec: \"" + toUtf8(program) + "\": executable file not found in %PATH%");
}

// Closes a handle at the end of its scope. Both null and INVALID_HANDLE_VALUE count as "none",
// because Windows functions differ in which one they return on failure. Copying is disabled, as
// two owners would close the same handle twice.
class Handle {
 public:
  explicit Handle(HANDLE h = nullptr) : h_(h) {}
  ~Handle() {
    if (h_ && h_ != INVALID_HANDLE_VALUE) CloseHandle(h_);
  }
  Handle(const Handle&) = delete;
  Handle& operator=(const Handle&) = delete;
  HANDLE get() const { return h_; }

 private:
  HANDLE h_;
};

// An inheritable duplicate of `h`, for the one child being started (the launcher starts one
// process at a time, so no other child can pick it up).
HANDLE inheritable(HANDLE h) {
  HANDLE copy = nullptr;
  // Only the copy is marked inheritable and the original keeps its setting. The caller owns the
  // copy and must close it, which startServerProcess does through a Handle.
  if (!DuplicateHandle(GetCurrentProcess(), h, GetCurrentProcess(), &copy, 0, TRUE, DUPLICATE_SAME_ACCESS)) {
    fail("DuplicateHandle", "", GetLastError());
  }
  return copy;
}

// Owns the server's process handle. While it is open, the handle keeps referring to this process
// even after its end, so kill needs no check like the pid-based one on POSIX.
class Win32Child : public ChildProcess {
 public:
  explicit Win32Child(HANDLE process) : process_(process) {}
  ~Win32Child() override { CloseHandle(process_); }
  // Ends this process only, not its descendants, and without a chance to clean up. The code 1
  // later makes wait report "exit status 1".
  void kill() override { TerminateProcess(process_, 1); }
  ProcessEnd wait() override {
    if (WaitForSingleObject(process_, INFINITE) != WAIT_OBJECT_0) {
      return {false, "wait: " + errorText(GetLastError())};
    }
    DWORD code = 0;
    if (!GetExitCodeProcess(process_, &code)) return {false, "wait: " + errorText(GetLastError())};
    // The code is unsigned, so a crash shows as a large number: an access violation, 0xC0000005,
    // reads "exit status 3221225477".
    return {code == 0, "exit status " + std::to_string(code)};
  }

 private:
  HANDLE process_;
};

}  // namespace

fs::path fromUtf8(const std::string& text) { return fs::path(wide(text)); }
std::string toUtf8(const fs::path& path) { return narrow(path.wstring()); }

std::optional<std::string> getEnv(const std::string& name) {
  const std::wstring wname = wide(name);
  // A return of 0 is ambiguous, so the last error is cleared first; only ERROR_ENVVAR_NOT_FOUND
  // then means unset, and other zero results give an empty string.
  SetLastError(0);
  DWORD n = GetEnvironmentVariableW(wname.c_str(), nullptr, 0);
  if (n == 0) {
    if (GetLastError() == ERROR_ENVVAR_NOT_FOUND) return std::nullopt;
    return std::string();
  }
  // The first call returns the size with the NUL, the second the length without it. For "abc" that
  // is 4 and then 3, and the resize drops the extra character.
  std::wstring value(n, L'\0');
  n = GetEnvironmentVariableW(wname.c_str(), value.data(), n);
  value.resize(n);
  return narrow(value);
}

std::vector<std::string> environmentEntries() {
  std::vector<std::string> entries;
  wchar_t* block = GetEnvironmentStringsW();
  if (block == nullptr) return entries;
  // The block is a run of NUL-terminated strings closed by an empty one, so each step skips a
  // string and its NUL: from "A=1" the pointer moves by 4. Windows' own entries for drive folders,
  // such as =C:=C:\dir, are included.
  for (const wchar_t* p = block; *p; p += std::wcslen(p) + 1) entries.push_back(narrow(p));
  FreeEnvironmentStringsW(block);
  return entries;
}

// Prefers the per-user folder that does not roam, then the roaming one, then the profile. If none
// is set the path is relative to the current folder.
fs::path installDir() {
  if (auto local = nonEmptyEnv("LOCALAPPDATA")) return fromUtf8(*local) / "Nimbrel";
  if (auto roaming = nonEmptyEnv("APPDATA")) return fromUtf8(*roaming) / "Nimbrel";
  if (auto home = nonEmptyEnv("USERPROFILE")) return fromUtf8(*home) / "Nimbrel";
  return "Nimbrel";
}

// No installed layout is looked for on Windows, so callers get the same answer as from a POSIX
// launcher outside a bin folder.
std::optional<fs::path> installedRuntimeDir() { return std::nullopt; }

fs::path defaultDownloadDir() {
  return fromUtf8(nonEmptyEnv("USERPROFILE").value_or("")) / "Downloads" / "Pixiv";
}

const char* dataDirUsage() { return "数据目录（默认 %LOCALAPPDATA%\\Nimbrel\\data）"; }
const char* downloadDirUsage() { return "下载根目录（默认 用户\\Downloads\\Pixiv）"; }

const EnvironmentRules& environmentRules() {
  // Names compare without case; the runtime always carries the CA bundle.
  static const EnvironmentRules rules{true, ';', false};
  return rules;
}

void makeFolders(const fs::path& folder) {
  if (folder.empty()) return;
  std::error_code error;
  fs::create_directories(folder, error);
  // An error counts only if the folder is still not there afterwards.
  if (error && !fs::is_directory(folder))
    throw PlatformError("mkdir " + toUtf8(folder) + ": " + error.message());
}

AppendFile::AppendFile(const fs::path& path) {
  // FILE_APPEND_DATA without general write access makes every write land at the end of the file,
  // also for the server's duplicate of this handle. The share flags let others read, rename or
  // delete the log while it is open.
  HANDLE h = CreateFileW(path.wstring().c_str(), FILE_APPEND_DATA | SYNCHRONIZE,
                         FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr, OPEN_ALWAYS,
                         FILE_ATTRIBUTE_NORMAL, nullptr);
  if (h == INVALID_HANDLE_VALUE) fail("open", toUtf8(path), GetLastError());
  handle_ = reinterpret_cast<std::intptr_t>(h);
}

AppendFile::~AppendFile() { CloseHandle(reinterpret_cast<HANDLE>(handle_)); }

// Makes one attempt and ignores its result, so trouble with the log does not stop the launcher.
void AppendFile::write(const std::string& text) {
  DWORD written = 0;
  WriteFile(reinterpret_cast<HANDLE>(handle_), text.data(), static_cast<DWORD>(text.size()), &written,
            nullptr);
}

// The unnamed flag has no use here, since Windows has no execute permission bit to set on
// creation. As on POSIX, the temporary file lies beside the target, with the process id and a
// counter in its name. CREATE_NEW fails if that name exists, and share mode 0 keeps others from
// opening the file until it is closed.
ReplacementFile::ReplacementFile(const fs::path& target, bool) : target_(target), handle_(0) {
  static std::atomic<unsigned> sequence{0};
  temporary_ =
      target.parent_path() / (L"." + target.filename().wstring() + L".tmp-" +
                              std::to_wstring(GetCurrentProcessId()) + L"-" + std::to_wstring(sequence++));
  HANDLE h = CreateFileW(temporary_.wstring().c_str(), GENERIC_WRITE, 0, nullptr, CREATE_NEW,
                         FILE_ATTRIBUTE_NORMAL, nullptr);
  if (h == INVALID_HANDLE_VALUE) fail("open", toUtf8(temporary_), GetLastError());
  handle_ = reinterpret_cast<std::intptr_t>(h);
}

ReplacementFile::~ReplacementFile() {
  // After commit has been called the handle is closed and the file moved or deleted, so nothing is
  // left to do here.
  if (!open_) return;
  CloseHandle(reinterpret_cast<HANDLE>(handle_));
  DeleteFileW(temporary_.wstring().c_str());
}

void ReplacementFile::write(const char* data, std::size_t size) {
  while (size > 0) {
    // WriteFile takes a 32-bit length, so large data goes out in pieces of at most 1 GiB: 2.5 GiB
    // takes two full pieces and one of half that size. The loop advances by what was really
    // written.
    const DWORD chunk = static_cast<DWORD>(std::min<std::size_t>(size, 1u << 30));
    DWORD written = 0;
    if (!WriteFile(reinterpret_cast<HANDLE>(handle_), data, chunk, &written, nullptr)) {
      fail("write", toUtf8(temporary_), GetLastError());
    }
    data += written;
    size -= written;
  }
}

void ReplacementFile::commit() {
  // Cleared first because the calls to fail below throw, and the destructor must not then close
  // the handle again.
  open_ = false;
  const std::wstring temporary = temporary_.wstring(), target = target_.wstring();
  // The file has to be closed before the move, as it was opened without sharing.
  if (!CloseHandle(reinterpret_cast<HANDLE>(handle_))) {
    const DWORD code = GetLastError();
    DeleteFileW(temporary.c_str());
    fail("close", toUtf8(temporary_), code);
  }
  if (MoveFileExW(temporary.c_str(), target.c_str(), MOVEFILE_REPLACE_EXISTING)) return;
  // A running program cannot be replaced but can be renamed: move it aside, then put the new file
  // in its place. The old one goes when it is no longer running.
  const std::wstring aside = target + L".old-" + std::to_wstring(GetCurrentProcessId());
  if (GetLastError() == ERROR_ACCESS_DENIED &&
      MoveFileExW(target.c_str(), aside.c_str(), MOVEFILE_REPLACE_EXISTING) &&
      MoveFileExW(temporary.c_str(), target.c_str(), 0)) {
    // The result is ignored: while the old program still runs the deletion fails and the file
    // stays under its new name, but the replacement is already complete.
    DeleteFileW(aside.c_str());
    return;
  }
  const DWORD code = GetLastError();
  DeleteFileW(temporary.c_str());
  fail("rename", toUtf8(target_), code);
}

// Returns nullopt when the address can be bound and listened on, otherwise the system's reason. An
// empty host stands for the wildcard address, and only the first address found is tried.
std::optional<std::string> tryListen(const std::string& host, int port) {
  startWinsock();
  addrinfo hints{};
  hints.ai_family = AF_UNSPEC;
  hints.ai_socktype = SOCK_STREAM;
  hints.ai_flags = AI_PASSIVE;
  addrinfo* found = nullptr;
  const std::string service = std::to_string(port);
  if (int rc = getaddrinfo(host.empty() ? nullptr : host.c_str(), service.c_str(), &hints, &found); rc != 0) {
    // On Windows getaddrinfo returns a Winsock error code, which errorText can look up like other
    // system codes.
    return errorText(static_cast<DWORD>(rc));
  }
  std::optional<std::string> problem;
  SOCKET s = socket(found->ai_family, found->ai_socktype, found->ai_protocol);
  if (s == INVALID_SOCKET) {
    problem = errorText(static_cast<DWORD>(WSAGetLastError()));
  } else {
    // No SO_REUSEADDR: on Windows it would let the probe share a port another program holds.
    if (bind(s, found->ai_addr, static_cast<int>(found->ai_addrlen)) != 0 || listen(s, SOMAXCONN) != 0) {
      // Read before closesocket, which could replace the code.
      problem = errorText(static_cast<DWORD>(WSAGetLastError()));
    }
    closesocket(s);
  }
  freeaddrinfo(found);
  return problem;
}

namespace {

// Waits until the socket is readable or writable, or has failed, and throws once the deadline has
// passed. It does not say which of these happened; the caller's next socket call shows it.
void waitReady(SOCKET s, bool write, Clock::time_point deadline) {
  const auto left = std::chrono::duration_cast<std::chrono::microseconds>(deadline - Clock::now());
  if (left.count() <= 0) throw PlatformError("i/o timeout");
  fd_set set;
  FD_ZERO(&set);
  FD_SET(s, &set);
  // Windows reports a failed non-blocking connect in this set and not in the write set. Without it
  // a refused connection would look like a timeout.
  fd_set errors = set;
  // Splits the time into seconds and microseconds: 2,500,000 microseconds left gives 2 and 500000.
  timeval timeout{static_cast<long>(left.count() / 1000000), static_cast<long>(left.count() % 1000000)};
  const int rc = select(0, write ? nullptr : &set, write ? &set : nullptr, &errors, &timeout);
  if (rc == 0) throw PlatformError("i/o timeout");
  if (rc < 0) throw PlatformError("select: " + errorText(static_cast<DWORD>(WSAGetLastError())));
}

}  // namespace

TcpConnection::TcpConnection(const std::string& numericHost, int port, Clock::time_point deadline)
    : socket_(static_cast<std::intptr_t>(INVALID_SOCKET)), deadline_(deadline) {
  startWinsock();
  addrinfo hints{};
  hints.ai_family = AF_UNSPEC;
  hints.ai_socktype = SOCK_STREAM;
  // Restricts the host to literal addresses, since a name lookup could block past the deadline.
  hints.ai_flags = AI_NUMERICHOST | AI_NUMERICSERV;
  addrinfo* found = nullptr;
  const std::string service = std::to_string(port);
  if (getaddrinfo(numericHost.c_str(), service.c_str(), &hints, &found) != 0) {
    throw PlatformError("dial " + numericHost + ": bad address");
  }
  SOCKET s = socket(found->ai_family, found->ai_socktype, found->ai_protocol);
  if (s == INVALID_SOCKET) {
    freeaddrinfo(found);
    throw PlatformError("socket: " + errorText(static_cast<DWORD>(WSAGetLastError())));
  }
  u_long nonBlocking = 1;
  // Set before connect, which would otherwise block for the system's own timeout and not for the
  // caller's deadline.
  ioctlsocket(s, FIONBIO, &nonBlocking);
  const int rc = connect(s, found->ai_addr, static_cast<int>(found->ai_addrlen));
  freeaddrinfo(found);
  if (rc != 0) {
    // WSAEWOULDBLOCK is the normal answer for a connect in progress; any other code is final.
    if (WSAGetLastError() != WSAEWOULDBLOCK) {
      closesocket(s);
      throw PlatformError("connect: refused");
    }
    try {
      waitReady(s, true, deadline_);
    } catch (...) {
      closesocket(s);
      throw;
    }
    // waitReady also returns for a failed attempt, so the outcome is read from SO_ERROR; 0 means
    // connected.
    int error = 0;
    int length = sizeof error;
    getsockopt(s, SOL_SOCKET, SO_ERROR, reinterpret_cast<char*>(&error), &length);
    if (error != 0) {
      closesocket(s);
      throw PlatformError("connect: " + errorText(static_cast<DWORD>(error)));
    }
  }
  socket_ = static_cast<std::intptr_t>(s);
}

TcpConnection::~TcpConnection() { closesocket(static_cast<SOCKET>(socket_)); }

void TcpConnection::sendAll(const std::string& data) {
  const auto s = static_cast<SOCKET>(socket_);
  std::size_t done = 0;
  while (done < data.size()) {
    waitReady(s, true, deadline_);
    // May accept only part of the data, so the loop continues from done. Each round waits again
    // under the same deadline, which limits the whole transfer and not each piece.
    const int n = send(s, data.data() + done, static_cast<int>(data.size() - done), 0);
    if (n == SOCKET_ERROR) {
      if (WSAGetLastError() == WSAEWOULDBLOCK) continue;
      throw PlatformError("write: " + errorText(static_cast<DWORD>(WSAGetLastError())));
    }
    done += static_cast<std::size_t>(n);
  }
}

// Hands over whatever has arrived, up to size bytes; 0 means that the peer has finished sending.
// Callers loop until they have what they need.
std::size_t TcpConnection::receive(char* buffer, std::size_t size) {
  const auto s = static_cast<SOCKET>(socket_);
  for (;;) {
    waitReady(s, false, deadline_);
    const int n = recv(s, buffer, static_cast<int>(size), 0);
    if (n >= 0) return static_cast<std::size_t>(n);
    if (WSAGetLastError() != WSAEWOULDBLOCK) {
      throw PlatformError("read: " + errorText(static_cast<DWORD>(WSAGetLastError())));
    }
  }
}

std::unique_ptr<ChildProcess> startServerProcess(const ServerCommand& command, const AppendFile& output) {
  // The environment block: "name=value" entries, each ended by a NUL, and one more NUL.
  std::wstring block;
  // The NUL is appended as a single character. A string literal holding only a NUL would count as
  // empty and add nothing.
  for (const auto& entry : command.environment) block += wide(entry) + L'\0';
  block += L'\0';

  // TRUE makes the NUL device handle inheritable; the child can use only inheritable handles as
  // its standard streams.
  SECURITY_ATTRIBUTES inherit{sizeof(SECURITY_ATTRIBUTES), nullptr, TRUE};
  Handle input(CreateFileW(L"NUL", GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE, &inherit, OPEN_EXISTING,
                           FILE_ATTRIBUTE_NORMAL, nullptr));
  Handle out(inheritable(reinterpret_cast<HANDLE>(output.native())));

  STARTUPINFOW startup{};
  startup.cb = sizeof startup;
  startup.dwFlags = STARTF_USESHOWWINDOW | STARTF_USESTDHANDLES;
  startup.wShowWindow = SW_HIDE;
  startup.hStdInput = input.get();
  // Both streams share one duplicate of the log handle. This function's copies are closed on
  // return, while the child keeps its own.
  startup.hStdOutput = out.get();
  startup.hStdError = out.get();
  PROCESS_INFORMATION info{};
  // CreateProcessW may modify the command line in place, so it needs a writable buffer.
  std::wstring line = commandLine(command.executable, command.arguments);
  const std::wstring executable = command.executable.wstring();
  const std::wstring folder = command.workingFolder.wstring();
  // The TRUE passes on the inheritable handles, without which the standard streams would not reach
  // the server. CREATE_UNICODE_ENVIRONMENT is required because the block holds wide characters.
  if (!CreateProcessW(executable.c_str(), line.data(), nullptr, nullptr, TRUE,
                      CREATE_NO_WINDOW | CREATE_UNICODE_ENVIRONMENT, block.data(), folder.c_str(), &startup,
                      &info)) {
    fail("fork/exec", toUtf8(command.executable), GetLastError());
  }
  CloseHandle(info.hThread);
  // The process handle passes to Win32Child, which closes it; the thread handle is not needed.
  return std::make_unique<Win32Child>(info.hProcess);
}

void startDetached(const fs::path& program, const std::vector<std::string>& arguments) {
  const fs::path resolved = lookPath(program);
  STARTUPINFOW startup{};
  startup.cb = sizeof startup;
  PROCESS_INFORMATION info{};
  std::wstring line = commandLine(resolved, arguments);
  const std::wstring executable = resolved.wstring();
  // Unlike the server, this program inherits no handles, so it cannot hold the log open. The null
  // arguments give it the launcher's environment and current folder.
  if (!CreateProcessW(executable.c_str(), line.data(), nullptr, nullptr, FALSE, 0, nullptr, nullptr, &startup,
                      &info)) {
    fail("fork/exec", toUtf8(resolved), GetLastError());
  }
  CloseHandle(info.hThread);
  // Closing the handle does not end the program; it only gives up the means to wait for it.
  CloseHandle(info.hProcess);
}

std::vector<fs::path> browserCandidates() {
  // The Edge and Chrome candidates, each group only when its variable is set and not empty.
  std::vector<fs::path> all;
  const fs::path edge = fs::path("Microsoft") / "Edge" / "Application" / "msedge.exe";
  const fs::path chrome = fs::path("Google") / "Chrome" / "Application" / "chrome.exe";
  if (auto x86 = nonEmptyEnv("ProgramFiles(x86)")) all.push_back(fromUtf8(*x86) / edge);
  // The order of insertion is the order of the result, so within each group Edge comes before
  // Chrome. Candidates that do not exist are filtered out below without changing that order.
  if (auto programs = nonEmptyEnv("ProgramFiles")) {
    all.push_back(fromUtf8(*programs) / edge);
    all.push_back(fromUtf8(*programs) / chrome);
  }
  if (auto local = nonEmptyEnv("LOCALAPPDATA")) {
    all.push_back(fromUtf8(*local) / edge);
    all.push_back(fromUtf8(*local) / chrome);
  }
  std::vector<fs::path> existing;
  for (const auto& candidate : all) {
    std::error_code error;
    if (fs::exists(candidate, error)) existing.push_back(candidate);
  }
  return existing;
}

void openWithDesktop(const std::string& address) {
  // Asks the system's URL handler to open the address in the default browser. The bare program
  // name is resolved by lookPath from PATH.
  startDetached("rundll32.exe", {"url.dll,FileProtocolHandler", address});
}

void requireDisplay() {}  // a Windows session always has its desktop

std::string localTimestamp() {
  SYSTEMTIME t;
  GetLocalTime(&t);
  char text[32];
  std::snprintf(text, sizeof text, "%04u-%02u-%02u %02u:%02u:%02u", t.wYear, t.wMonth, t.wDay, t.wHour,
                t.wMinute, t.wSecond);
  return text;
}

void writeStderr(const std::string& text) {
  HANDLE err = GetStdHandle(STD_ERROR_HANDLE);
  // A program without a console may have no standard error; the text is then dropped silently.
  if (err == nullptr || err == INVALID_HANDLE_VALUE) return;
  DWORD written = 0;
  WriteFile(err, text.data(), static_cast<DWORD>(text.size()), &written, nullptr);
}

}  // namespace nimbrel::launcher::platform
