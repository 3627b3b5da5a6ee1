#include <windows.h>

#include <chrono>
#include <climits>
#include <mutex>
#include <set>
#include <stdexcept>
#include <system_error>
#include <thread>

#include "platform/process.hpp"
#include "platform/system.hpp"
#include "platform/utf8_paths.hpp"

namespace fs = std::filesystem;

namespace nimbrel {
namespace {

// Captured output is kept to its last few megabytes: the end is what explains a failure, and a
// chatty child must not grow the server without bound.
constexpr std::size_t kCaptureLimit = 4 << 20;

struct Handle {
  HANDLE h = nullptr;
  Handle() = default;
  explicit Handle(HANDLE value) : h(value) {}
  Handle(const Handle&) = delete;
  Handle& operator=(const Handle&) = delete;
  ~Handle() { reset(); }
  void reset() {
    if (h != nullptr && h != INVALID_HANDLE_VALUE) CloseHandle(h);
    h = nullptr;
  }
};

// The command line that the child's C runtime splits back into exactly `argv`.
std::wstring quote(const std::wstring& arg) {
  if (!arg.empty() && arg.find_first_of(L" \t\n\v\"") == std::wstring::npos) return arg;
  std::wstring out = L"\"";
  for (auto it = arg.begin();; ++it) {
    std::size_t backslashes = 0;
    while (it != arg.end() && *it == L'\\') {
      ++it;
      ++backslashes;
    }
    if (it == arg.end()) {
      out.append(backslashes * 2, L'\\');
      break;
    }
    if (*it == L'"') {
      out.append(backslashes * 2 + 1, L'\\');
    } else {
      out.append(backslashes, L'\\');
    }
    out.push_back(*it);
  }
  out.push_back(L'"');
  return out;
}

// Both ends made here; only the write end may reach the child.
void make_pipe(Handle& read_end, Handle& write_end) {
  SECURITY_ATTRIBUTES inherit{sizeof(SECURITY_ATTRIBUTES), nullptr, TRUE};
  if (!CreatePipe(&read_end.h, &write_end.h, &inherit, 0)) {
    throw std::system_error(static_cast<int>(GetLastError()), std::system_category(), "pipe");
  }
  SetHandleInformation(read_end.h, HANDLE_FLAG_INHERIT, 0);
}

void read_all(HANDLE pipe, std::string& sink) {
  char buffer[64 * 1024];
  DWORD n = 0;
  while (ReadFile(pipe, buffer, sizeof buffer, &n, nullptr) && n > 0) {
    sink.append(buffer, n);
    if (sink.size() > 2 * kCaptureLimit) sink.erase(0, sink.size() - kCaptureLimit);
  }
}

// Every child runs in a job object of its own that kills it (and whatever it started) when the
// job's last handle closes: when run_process lets go of it, or when the server ends in any way.
std::mutex g_children_mutex;
std::set<HANDLE> g_children;  // the jobs of running children
bool g_children_killed = false;

struct Child {
  Handle job;
  Handle process;
};

void start_child(const std::vector<std::string>& argv, HANDLE out, HANDLE err, Child& child) {
  const std::wstring program = utf8_path(find_program(argv.front())).native();
  std::wstring command_line;
  for (const auto& arg : argv) {
    if (!command_line.empty()) command_line.push_back(L' ');
    command_line += quote(utf8_path(arg).native());
  }
  SECURITY_ATTRIBUTES inherit{sizeof(SECURITY_ATTRIBUTES), nullptr, TRUE};
  Handle null_input(CreateFileW(L"NUL", GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE, &inherit,
                                OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr));

  // Only the three handles of this child are inherited, even while other threads start theirs.
  HANDLE inherited[3] = {null_input.h, out, err};
  SIZE_T size = 0;
  InitializeProcThreadAttributeList(nullptr, 1, 0, &size);
  std::vector<char> attributes(size);
  auto* list = reinterpret_cast<LPPROC_THREAD_ATTRIBUTE_LIST>(attributes.data());
  const bool limited = InitializeProcThreadAttributeList(list, 1, 0, &size) &&
                       UpdateProcThreadAttribute(list, 0, PROC_THREAD_ATTRIBUTE_HANDLE_LIST, inherited,
                                                 sizeof inherited, nullptr, nullptr);

  STARTUPINFOEXW info{};
  info.StartupInfo.cb = sizeof info;
  info.StartupInfo.dwFlags = STARTF_USESTDHANDLES;
  info.StartupInfo.hStdInput = null_input.h;
  info.StartupInfo.hStdOutput = out;
  info.StartupInfo.hStdError = err;
  info.lpAttributeList = limited ? list : nullptr;

  child.job.h = CreateJobObjectW(nullptr, nullptr);
  if (child.job.h != nullptr) {
    JOBOBJECT_EXTENDED_LIMIT_INFORMATION limits{};
    limits.BasicLimitInformation.LimitFlags = JOB_OBJECT_LIMIT_KILL_ON_JOB_CLOSE;
    SetInformationJobObject(child.job.h, JobObjectExtendedLimitInformation, &limits, sizeof limits);
  }

  PROCESS_INFORMATION started{};
  const DWORD flags = CREATE_NO_WINDOW | CREATE_SUSPENDED | CREATE_UNICODE_ENVIRONMENT |
                      (limited ? EXTENDED_STARTUPINFO_PRESENT : 0);
  const BOOL ok = CreateProcessW(program.c_str(), command_line.data(), nullptr, nullptr, TRUE, flags, nullptr,
                                 nullptr, &info.StartupInfo, &started);
  const DWORD error = GetLastError();
  if (limited) DeleteProcThreadAttributeList(list);
  if (!ok) throw std::system_error(static_cast<int>(error), std::system_category(), argv.front());
  // In its job before it runs a single instruction, so nothing it starts escapes the job.
  if (child.job.h != nullptr) AssignProcessToJobObject(child.job.h, started.hProcess);
  ResumeThread(started.hThread);
  CloseHandle(started.hThread);
  child.process.h = started.hProcess;
}

}  // namespace

ProcessResult run_process(const std::vector<std::string>& argv, double timeout_seconds) {
  if (argv.empty() || argv.front().empty()) throw std::invalid_argument("run_process: no program");

  Handle out_read, out_write, err_read, err_write;
  make_pipe(out_read, out_write);
  make_pipe(err_read, err_write);

  Child child;
  {
    // Registered before a stop can look, and never started once a stop has killed the others.
    std::lock_guard lock(g_children_mutex);
    if (g_children_killed) throw std::system_error(ERROR_CANCELLED, std::system_category(), argv.front());
    start_child(argv, out_write.h, err_write.h, child);
    if (child.job.h != nullptr) g_children.insert(child.job.h);
  }
  struct Unregister {
    HANDLE job;
    ~Unregister() {
      std::lock_guard lock(g_children_mutex);
      g_children.erase(job);
    }
  } unregister{child.job.h};
  out_write.reset();
  err_write.reset();

  ProcessResult result;
  std::thread err_reader([&] { read_all(err_read.h, result.err); });
  std::thread out_reader([&] { read_all(out_read.h, result.out); });

  DWORD wait_ms = INFINITE;
  if (timeout_seconds > 0)
    wait_ms = static_cast<DWORD>(std::min(timeout_seconds * 1000.0, double(INFINITE - 1)));
  const DWORD waited = WaitForSingleObject(child.process.h, wait_ms);
  if (waited != WAIT_OBJECT_0) {
    result.timed_out = true;
    TerminateProcess(child.process.h, 1);
  }
  // Whatever the child started ends with its job, and with it the last writers of the pipes.
  if (child.job.h != nullptr) TerminateJobObject(child.job.h, 1);
  WaitForSingleObject(child.process.h, INFINITE);
  out_reader.join();
  err_reader.join();

  DWORD code = 0;
  const bool killed = result.timed_out || g_children_killed;
  if (!killed && GetExitCodeProcess(child.process.h, &code)) result.exit_code = static_cast<int>(code);
  return result;
}

void kill_child_processes() {
  std::lock_guard lock(g_children_mutex);
  g_children_killed = true;
  for (HANDLE job : g_children) TerminateJobObject(job, 1);
}

std::string find_program(const std::string& name) {
  if (name.empty() || name.find_first_of("/\\:") != std::string::npos) return name;
  const std::string dirs = environment_value("PATH").value_or("");
  std::size_t start = 0;
  while (start <= dirs.size()) {
    std::size_t end = dirs.find(';', start);
    if (end == std::string::npos) end = dirs.size();
    std::string dir = dirs.substr(start, end - start);
    start = end + 1;
    if (dir.empty()) continue;
    if (dir.size() >= 2 && dir.front() == '"' && dir.back() == '"') dir = dir.substr(1, dir.size() - 2);
    for (const char* ext : {"", ".exe", ".com"}) {
      const fs::path candidate = utf8_path(dir) / utf8_path(name + ext);
      std::error_code ec;
      if (fs::is_regular_file(candidate, ec)) return path_text(candidate);
    }
  }
  return name;
}

}  // namespace nimbrel
