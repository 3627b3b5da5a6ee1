#pragma once
// Follow subscriptions on a timer. One thread, "subscription-scheduler", scans for due
// subscriptions every scheduler_scan_seconds (at once when woken) and checks them one after the
// other; the API's check action runs a manual check on a thread of its own. A check lists the
// author's works, filters them, drops those the download history holds and hands the rest to the
// download manager as one task.
//
// Threads: the scan thread, manual-check threads and request threads (wake, check_in_background)
// meet here. Two checks of one subscription never overlap; checks of different subscriptions may
// run side by side. Every check uses a pixiv client of its own, aborted by stop().
//
// Lock order: the scheduler's lock is never held while a check runs, so the download manager's and
// the store's locks are only ever taken after it has been released.
#include <atomic>
#include <condition_variable>
#include <functional>
#include <list>
#include <mutex>
#include <set>
#include <string>
#include <thread>

#include "core/json.hpp"
#include "store/event_log.hpp"

namespace nimbrel {

class DownloadManager;
class Logger;
class Settings;
class Store;

class Scheduler {
 public:
  // Wall-clock seconds since the Unix epoch behind last_check, next_check and what counts as due;
  // an empty clock is the system clock. Tests pass a fixed one so stored times are exact.
  using Clock = std::function<double()>;

  // What the loop has done, for the status reply and for tests that watch the loop without
  // measuring time.
  struct Counters {
    long long scans = 0;        // scans begun
    long long scan_errors = 0;  // scans ended by an error
    long long checks = 0;       // checks run (a check refused as overlapping is not counted)
    double wait_seconds = 0;    // length of the loop's current or last wait
    bool waiting = false;       // the loop is parked in its wait
  };

  Scheduler(Settings& settings, Store& store, DownloadManager& downloads, Logger& logger, Clock clock = {});
  // Stops and joins every thread it started.
  ~Scheduler();
  Scheduler(const Scheduler&) = delete;
  Scheduler& operator=(const Scheduler&) = delete;

  // Starts the scan thread unless it is running; its first scan comes at once.
  void start();
  // Ends the loop and aborts the running checks at their next step; does not wait.
  void stop();
  // Waits up to `seconds` for the scan thread and every manual check to end after stop(); false
  // when one of them is still busy.
  bool wait_stopped(double seconds);
  // Makes the loop scan now instead of at the end of its wait.
  void wake();

  // Checks one subscription record, unless a check of the same id is in progress, in which case it
  // returns at once. Pixiv failures of the author's lists are stored on the subscription; other
  // errors (store, download manager) propagate.
  void check(const Json& subscription, bool manual);
  // A manual check of the stored subscription, whether or not it or the scheduler is enabled;
  // returns the subscription as stored afterwards. Throws ValueError "订阅不存在".
  Json check_now(const std::string& sub_id);
  // check_now on a thread of its own, whose errors go to the server log. Nothing is started once
  // stop() has been called.
  void check_in_background(const std::string& sub_id);

  Counters counters() const;

 private:
  struct ManualCheck {
    std::thread thread;
    bool done = false;
  };

  double now() const;
  void loop();
  void scan();
  void scan_failed(const std::string& message);
  // Seconds the loop waits between scans.
  double scan_interval() const;
  void run_check(const Json& sub, bool manual);
  void fail_check(const std::string& sub_id, const std::string& shown, double interval,
                  const std::string& message);
  // Joins the manual checks that have ended; mutex_ held.
  void reap_manual_locked();
  void join_all();

  Settings& settings_;
  Store& store_;
  DownloadManager& downloads_;
  Logger& logger_;
  const EventLog events_;
  const Clock clock_;

  std::atomic<bool> stopping_{false};

  // Guards the ids of the checks in progress, the wake flag, the counters, the loop's end flag and
  // the list of manual-check threads.
  mutable std::mutex mutex_;
  std::condition_variable wake_cv_;   // the loop's wait: woken_ or stopping_
  std::condition_variable ended_cv_;  // a thread has ended
  std::set<std::string> in_progress_;
  bool woken_ = false;
  Counters counters_;
  bool loop_done_ = true;
  std::thread loop_;
  std::list<ManualCheck> manual_;
};

}  // namespace nimbrel
