#pragma once
// The download queue: one worker thread runs one task at a time in queue order, each task on a
// pool of 1–6 download threads (one work download per item). Control operations (start, pause,
// resume, cancel, retry) may come from any thread.
//
// Lock order: the manager's lock, then the store's; never the reverse.
#include <condition_variable>
#include <deque>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>

#include "core/json.hpp"
#include "download/task_run.hpp"
#include "naming/naming.hpp"

namespace nimbrel {

class Logger;
class Settings;
class Store;

class DownloadManager {
 public:
  DownloadManager(Settings& settings, Store& store, Logger& logger);
  ~DownloadManager();
  DownloadManager(const DownloadManager&) = delete;
  DownloadManager& operator=(const DownloadManager&) = delete;

  void start();
  // Signals the worker and cancels every run; does not wait.
  void stop();
  // Waits up to `seconds` for the worker to end after stop(); false when it is still busy (an
  // FFmpeg conversion runs to its end).
  bool wait_stopped(double seconds);

  // `works`: a non-empty array of work records; `options`: a TaskOptions record. Returns the task.
  // Throws ValueError "没有可下载的作品" for an empty list.
  Json create_task(const std::string& name, const std::string& source, const Json& works,
                   const Json& options);

  void enqueue(const std::string& task_id);
  void retry_failed(const std::string& task_id);
  bool start_task(const std::string& task_id);
  bool pause(const std::string& task_id);
  bool resume(const std::string& task_id);
  void cancel(const std::string& task_id);

  const Naming& naming() const { return naming_; }

 private:
  struct Impl;
  void resume_locked(const std::string& task_id, bool create);
  std::unique_ptr<Impl> impl_;
  Naming naming_;
};

// "t" + local YYYYMMDDhhmmss + five hex digits.
std::string new_task_id();

}  // namespace nimbrel
