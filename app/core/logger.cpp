/*
 * Builds timestamped log lines and writes them to a file with numbered backups and to standard
 * error. A line is formatted before the mutex is taken, so the lock covers only the rotation check
 * and the writes. setup_logging configures the one shared instance, and the presence of an output
 * marks that as done. rotate relies on its caller holding the mutex and having an open file.
 */
#include "core/logger.hpp"

#include <cmath>
#include <ctime>

#include "core/config.hpp"
#include "core/values.hpp"
#include "platform/files.hpp"
#include "platform/local_time.hpp"
#include "platform/utf8_paths.hpp"

namespace fs = std::filesystem;

namespace nimbrel {

std::string local_time_text(double ts, bool millis) {
  auto secs = static_cast<std::time_t>(std::floor(ts));
  const std::tm tm = local_time(secs);
  char buf[48];
  std::size_t n = std::strftime(buf, sizeof buf, "%Y-%m-%d %H:%M:%S", &tm);
  std::string out(buf, n);
  if (millis) {
    // Measuring from the floor keeps the fraction non-negative: a ts of -0.25 gives second -1 and
    // 750 ms.
    int ms = static_cast<int>((ts - std::floor(ts)) * 1000);
    out += fmt::format(",{:03d}", std::min(ms, 999));
  }
  return out;
}

namespace {

const char* level_name(LogLevel level) {
  switch (level) {
    case LogLevel::Debug:
      return "DEBUG";
    case LogLevel::Info:
      return "INFO";
    case LogLevel::Warning:
      return "WARNING";
    case LogLevel::Error:
      return "ERROR";
  }
  return "INFO";
}

}  // namespace

Logger::~Logger() {
  if (file_) std::fclose(file_);
}

bool Logger::has_outputs() const {
  std::lock_guard lock(mutex_);
  return file_ != nullptr || to_stderr_;
}

bool Logger::add_file(const fs::path& path) {
  std::FILE* f = fileio::open_append(path);
  if (!f) return false;
  std::lock_guard lock(mutex_);
  // The old output is closed only after the new one has opened, so a failed call changes nothing.
  if (file_) std::fclose(file_);
  file_ = f;
  file_path_ = path;
  std::error_code ec;
  auto size = fs::file_size(path, ec);
  // Counting starts from what the file already holds, so the limit also applies across restarts.
  file_size_ = ec ? 0 : size;
  return true;
}

void Logger::add_stderr() {
  std::lock_guard lock(mutex_);
  to_stderr_ = true;
}

void Logger::rotate() {
  std::fclose(file_);
  file_ = nullptr;
  std::error_code ec;
  auto numbered = [&](int n) { return utf8_path(path_text(file_path_) + "." + std::to_string(n)); };
  fs::remove(numbered(kBackups), ec);
  // Renames run from the highest number down, .2 to .3 and then .1 to .2, so no backup overwrites
  // one that has yet to move.
  for (int n = kBackups - 1; n >= 1; --n) {
    if (fs::exists(numbered(n), ec)) fs::rename(numbered(n), numbered(n + 1), ec);
  }
  fs::rename(file_path_, numbered(1), ec);
  file_ = fileio::open_append(file_path_);
  file_size_ = 0;
}

void Logger::log(LogLevel level, std::string_view message) {
  if (!enabled(level)) return;
  std::string line = local_time_text(now_ts(), true);
  line.push_back(' ');
  line.append(level_name(level));
  line.push_back(' ');
  line.append(message);
  line.push_back('\n');
  std::lock_guard lock(mutex_);
  if (file_) {
    // An empty file is not rotated, so a line longer than kMaxBytes is still written whole.
    if (file_size_ > 0 && file_size_ + line.size() >= kMaxBytes) rotate();
    // Checked again because rotate leaves file_ null when reopening fails.
    if (file_) {
      std::fwrite(line.data(), 1, line.size(), file_);
      std::fflush(file_);
      file_size_ += line.size();
    }
  }
  if (to_stderr_) {
    std::fwrite(line.data(), 1, line.size(), stderr);
    std::fflush(stderr);
  }
}

Logger& logger() {
  static Logger instance;
  return instance;
}

Logger& setup_logging() {
  static std::mutex setup_mutex;
  // A separate mutex is needed: the calls below lock the logger's own mutex, which is not
  // recursive.
  std::lock_guard lock(setup_mutex);
  Logger& log = logger();
  if (log.has_outputs()) return log;
  const auto& c = config();
  log.set_level(c.debug ? LogLevel::Debug : LogLevel::Info);
  fs::create_directories(c.log_dir);
  log.add_file(c.log_dir / "app.log");
  log.add_stderr();
  return log;
}

}  // namespace nimbrel
