#pragma once
// The server's one logger, "pixiv": every line goes whole to a rotating app.log and to standard
// error, as "YYYY-MM-DD HH:MM:SS,mmm LEVEL message".
#include <fmt/format.h>

#include <cstdio>
#include <filesystem>
#include <mutex>
#include <string>
#include <string_view>

namespace nimbrel {

enum class LogLevel { Debug = 10, Info = 20, Warning = 30, Error = 40 };

class Logger {
 public:
  static constexpr std::uintmax_t kMaxBytes = 2 * 1024 * 1024;
  static constexpr int kBackups = 3;

  void set_level(LogLevel level) { level_ = level; }
  bool enabled(LogLevel level) const { return level >= level_; }
  bool has_outputs() const;

  // Adds the rotating file output; returns false (and adds nothing) when it cannot be opened.
  bool add_file(const std::filesystem::path& path);
  void add_stderr();

  void log(LogLevel level, std::string_view message);

  template <typename... Args>
  void debug(fmt::format_string<Args...> f, Args&&... args) {
    emit(LogLevel::Debug, f, std::forward<Args>(args)...);
  }
  template <typename... Args>
  void info(fmt::format_string<Args...> f, Args&&... args) {
    emit(LogLevel::Info, f, std::forward<Args>(args)...);
  }
  template <typename... Args>
  void warning(fmt::format_string<Args...> f, Args&&... args) {
    emit(LogLevel::Warning, f, std::forward<Args>(args)...);
  }
  template <typename... Args>
  void error(fmt::format_string<Args...> f, Args&&... args) {
    emit(LogLevel::Error, f, std::forward<Args>(args)...);
  }

  ~Logger();

 private:
  template <typename... Args>
  void emit(LogLevel level, fmt::format_string<Args...> f, Args&&... args) {
    if (enabled(level)) log(level, fmt::format(f, std::forward<Args>(args)...));
  }
  void rotate();  // called with mutex_ held

  LogLevel level_ = LogLevel::Info;
  mutable std::mutex mutex_;  // guards the outputs and the file's size
  std::FILE* file_ = nullptr;
  std::filesystem::path file_path_;
  std::uintmax_t file_size_ = 0;
  bool to_stderr_ = false;
};

// The server logger, set up on first call from the configuration; later calls return it unchanged.
Logger& setup_logging();
// The server logger as it is (possibly without outputs, e.g. in unit tests).
Logger& logger();

// Local time as "YYYY-MM-DD HH:MM:SS" (with ",mmm" when `millis`).
std::string local_time_text(double ts, bool millis);

}  // namespace nimbrel
