/*
 * Runs the checks that turn an author's new works into download tasks, either from a timed loop or
 * on request. The loop alternates scan and wait; a scan passes the due subscriptions to check,
 * which claims the id and calls run_check, and manual checks take the same path through check_now.
 * run_check fetches, filters, queues, then stores the next due time. One mutex covers the loop's
 * state, the claimed ids and the manual threads, while an atomic stop flag is polled between steps
 * and by the abort callback. Threads are joined only after stop.
 */
#include "subscriptions/scheduler.hpp"

#include <algorithm>
#include <chrono>
#include <exception>
#include <optional>

#include "core/errors.hpp"
#include "core/logger.hpp"
#include "core/text.hpp"
#include "core/values.hpp"
#include "download/manager.hpp"
#include "download/work_updates.hpp"
#include "pixiv/client.hpp"
#include "pixiv/errors.hpp"
#include "pixiv/web_api.hpp"
#include "platform/thread_name.hpp"
#include "settings/client_settings_source.hpp"
#include "settings/settings.hpp"
#include "store/store.hpp"
#include "subscriptions/author_works.hpp"

namespace nimbrel {
namespace {

constexpr long long kDefaultIntervalMinutes = 60;
constexpr long long kMinIntervalMinutes = 5;
constexpr double kMinFailureDelay = 300;

// The subscription as people read it in the log: its name, else the author's id.
std::string shown_name(const Json& sub) {
  std::string name = text::trim(as_text(sub.value("name", Json())));
  return name.empty() ? as_text(sub.value("uid", Json())) : name;
}

// Missing or 0 means the default, other values are raised to the minimum: 0 gives 3600 s, 3 gives
// 300 s, 90 gives 5400 s.
double interval_seconds(const Json& sub) {
  long long minutes = to_int(sub.value("interval_minutes", Json()), 0);
  if (minutes == 0) minutes = kDefaultIntervalMinutes;
  return static_cast<double>(std::max(minutes, kMinIntervalMinutes)) * 60.0;
}

}  // namespace

Scheduler::Scheduler(Settings& settings, Store& store, DownloadManager& downloads, Logger& logger,
                     Clock clock)
    : settings_(settings),
      store_(store),
      downloads_(downloads),
      logger_(logger),
      events_(store, logger),
      clock_(std::move(clock)) {}

Scheduler::~Scheduler() {
  stop();
  // The checks were told to stop and abort their requests, so these joins end soon; the threads
  // use this object until they return.
  join_all();
}

double Scheduler::now() const { return clock_ ? clock_() : now_ts(); }

void Scheduler::start() {
  std::lock_guard lock(mutex_);
  if (!loop_done_) return;
  // A loop that has ended still leaves a joinable thread, and assigning over one would terminate
  // the process. Joining under the lock cannot deadlock: loop_done_ is the last thing the old
  // thread needed mutex_ for.
  if (loop_.joinable()) loop_.join();
  stopping_.store(false);
  loop_done_ = false;
  loop_ = std::thread([this] {
    set_thread_name("subscription-scheduler");
    loop();
  });
}

void Scheduler::stop() {
  stopping_.store(true);
  {
    // The loop tests its condition under this lock, so setting the flag here cannot fall between
    // that test and its going to sleep, which would lose the notification.
    std::lock_guard lock(mutex_);
    woken_ = true;
  }
  wake_cv_.notify_all();
}

void Scheduler::wake() {
  {
    std::lock_guard lock(mutex_);
    // The flag outlasts a scan in progress, so a wake during one makes the next wait end at once.
    // Several wakes before that wait collapse into one extra scan.
    woken_ = true;
  }
  wake_cv_.notify_all();
}

bool Scheduler::wait_stopped(double seconds) {
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::duration<double>(seconds);
  std::unique_lock lock(mutex_);
  const bool ended = ended_cv_.wait_until(lock, deadline, [this] {
    return loop_done_ &&
           std::all_of(manual_.begin(), manual_.end(), [](const ManualCheck& m) { return m.done; });
  });
  if (!ended) return false;
  // join_all takes mutex_ itself, and the mutex is not recursive.
  lock.unlock();
  join_all();
  return true;
}

void Scheduler::join_all() {
  std::list<ManualCheck> manual;
  {
    std::lock_guard lock(mutex_);
    // The joins must run without mutex_, because a check needs it to release its id and mark its
    // entry. Swapping a std::list keeps its elements in place, so the reference each running
    // thread holds stays valid until it is joined.
    manual.swap(manual_);
  }
  if (loop_.joinable()) loop_.join();
  for (auto& m : manual) {
    if (m.thread.joinable()) m.thread.join();
  }
}

Scheduler::Counters Scheduler::counters() const {
  std::lock_guard lock(mutex_);
  return counters_;
}

// --- the scan loop ---------------------------------------------------------------------------

double Scheduler::scan_interval() const {
  return static_cast<double>(settings_.int_setting("scheduler_scan_seconds"));
}

void Scheduler::loop() {
  while (!stopping_.load()) {
    scan();
    // Read anew on each pass, so a changed setting takes effect from the next wait.
    const double seconds = scan_interval();
    std::unique_lock lock(mutex_);
    counters_.wait_seconds = seconds;
    counters_.waiting = true;
    wake_cv_.wait_for(lock, std::chrono::duration<double>(seconds),
                      [this] { return woken_ || stopping_.load(); });
    woken_ = false;
    counters_.waiting = false;
  }
  {
    std::lock_guard lock(mutex_);
    loop_done_ = true;
  }
  ended_cv_.notify_all();
}

void Scheduler::scan() {
  {
    std::lock_guard lock(mutex_);
    ++counters_.scans;
  }
  try {
    if (!settings_.bool_setting("scheduler_enabled")) return;
    // The due list is fixed at the start of the scan; a subscription falling due meanwhile is
    // picked up by a later one.
    for (const auto& sub : store_.due_subscriptions(now())) {
      if (stopping_.load()) break;
      check(sub, false);
    }
  } catch (const std::exception& e) {
    // The remaining due subscriptions wait for the next scan; the loop itself goes on.
    scan_failed(e.what());
  } catch (...) {
    scan_failed("unknown error");
  }
}

void Scheduler::scan_failed(const std::string& message) {
  {
    std::lock_guard lock(mutex_);
    ++counters_.scan_errors;
  }
  events_.write("定时追更调度异常：" + message, "error");
}

// --- checks ----------------------------------------------------------------------------------

void Scheduler::check(const Json& subscription, bool manual) {
  const std::string sub_id = as_text(subscription.value("id", Json()));
  {
    std::lock_guard lock(mutex_);
    // A refused call returns before Release exists, so it cannot erase the id claimed by the check
    // that is running.
    if (!in_progress_.insert(sub_id).second) return;
    ++counters_.checks;
  }
  // Gives the id back on every way out, exceptions included; otherwise the subscription could
  // never be checked again.
  struct Release {
    Scheduler& self;
    const std::string& id;
    ~Release() {
      std::lock_guard lock(self.mutex_);
      self.in_progress_.erase(id);
    }
  } release{*this, sub_id};
  run_check(subscription, manual);
}

Json Scheduler::check_now(const std::string& sub_id) {
  auto sub = store_.get_subscription(sub_id);
  if (!sub) throw ValueError("订阅不存在");
  check(*sub, true);
  // Read again because the check has changed the record; an empty object if it is gone by now.
  return store_.get_subscription(sub_id).value_or(Json::object());
}

void Scheduler::check_in_background(const std::string& sub_id) {
  std::lock_guard lock(mutex_);
  // Tested under mutex_, so a check that gets past it is in manual_ before stop() can take the
  // lock.
  if (stopping_.load()) return;
  reap_manual_locked();
  ManualCheck& entry = manual_.emplace_back();
  // The thread marks its entry under mutex_, which is held here until the entry has its thread.
  entry.thread = std::thread([this, sub_id, &entry] {
    set_thread_name("subscription-check");
    // An exception leaving a thread's function would terminate the process.
    try {
      check_now(sub_id);
    } catch (const std::exception& e) {
      logger_.error("手动检查追更 {} 异常：{}", sub_id, e.what());
    } catch (...) {
      logger_.error("手动检查追更 {} 异常", sub_id);
    }
    {
      std::lock_guard done_lock(mutex_);
      entry.done = true;
    }
    ended_cv_.notify_all();
  });
}

void Scheduler::reap_manual_locked() {
  for (auto it = manual_.begin(); it != manual_.end();) {
    if (!it->done) {
      ++it;
      continue;
    }
    // Brief even with mutex_ held: a thread that has set done never takes the lock again.
    if (it->thread.joinable()) it->thread.join();
    it = manual_.erase(it);
  }
}

void Scheduler::run_check(const Json& sub, bool manual) {
  const std::string sub_id = as_text(sub.value("id", Json()));
  const std::string uid = as_text(sub.value("uid", Json()));
  const std::string shown = shown_name(sub);
  const double interval = interval_seconds(sub);
  store_.update_subscription(sub_id, {{"last_check", now()}});

  // A check cut off by stop() stores nothing more: the subscription stays due at its old time.
  const AbortCheck abort = [this] { return stopping_.load(); };
  PixivClient client(client_settings(settings_));
  PixivApi pixiv(client);
  Json ids;
  try {
    ids = pixiv.user_all(uid, abort);
  } catch (const AuthRequired& e) {
    // An abort by stop() also surfaces as an error here and must not be stored as a failure.
    if (!stopping_.load()) fail_check(sub_id, shown, interval, e.what());
    return;
  } catch (const PixivError& e) {
    if (!stopping_.load()) fail_check(sub_id, shown, interval, std::string("获取作者作品失败：") + e.what());
    return;
  }
  std::vector<Json> works;
  try {
    works = collect_author_works(pixiv, uid, ids, abort);
  } catch (const PixivError&) {
    if (stopping_.load()) return;
    throw;
  }
  if (stopping_.load()) return;

  Json filters = sub.value("filters", Json());
  if (!filters.is_object() || filters.empty()) filters = settings_.get("default_filters");
  Json task_options = subscription_task_options(sub, filters, settings_);
  // With "redownload_updated", a work whose listing is newer than its history entry is new again.
  std::optional<WorkUpdates> updates;
  // Must come before works is moved from on the next statement.
  if (parse_bool(task_options.value("redownload_updated", Json()))) updates.emplace(store_, works);
  const auto fresh = pick_new_works(std::move(works), filters, [&](const std::string& id) {
    // With updates on, a downloaded work that has been updated gives true && !true, so it counts
    // as not downloaded and is picked again.
    return updates ? updates->downloaded(id) && !updates->updated(id) : store_.is_downloaded(id);
  });

  std::string status = "no-new";
  if (!fresh.empty()) {
    std::string found = fmt::format("{} 个新作品", fresh.size());
    if (updates) {
      task_options["updated_ids"] = updated_ids(*updates, fresh);
      if (!task_options["updated_ids"].empty())
        found += fmt::format("（含 {} 个已更新作品）", task_options["updated_ids"].size());
    }
    // Queued before next_check moves: if this throws, the subscription stays due and the works are
    // not lost.
    const Json task =
        downloads_.create_task("追更 · " + shown, "subscription:" + sub_id, Json(fresh), task_options);
    events_.write(
        fmt::format("追更 {} 发现 {}，已加入任务 {}", shown, found, as_text(task.value("id", Json()))));
    status = "queued";
  }
  if (updates) updates->note_first_sight(store_);
  // The interval counts from the end of the check: one finishing at 1000 with 60 minutes is next
  // due at 4600.
  store_.update_subscription(sub_id, {{"next_check", now() + interval},
                                      {"last_status", status},
                                      {"last_error", ""},
                                      {"new_count", static_cast<long long>(fresh.size())}});
  if (manual) events_.write(fmt::format("手动检查追更 {}：{} 个新作品", shown, fresh.size()));
}

void Scheduler::fail_check(const std::string& sub_id, const std::string& shown, double interval,
                           const std::string& message) {
  // new_count is left as the last completed check stored it.
  store_.update_subscription(sub_id, {{"next_check", now() + std::max(interval, kMinFailureDelay)},
                                      {"last_status", "error"},
                                      {"last_error", message}});
  events_.write(fmt::format("追更 {} 失败：{}", shown, message), "error");
}

}  // namespace nimbrel
