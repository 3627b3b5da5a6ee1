/*
 * Runs download tasks one after another on a worker thread, each with its own small pool of
 * threads for the items. Control calls and the worker meet in Impl: the calls change the queue,
 * the flags of the run records and the stored status under one mutex, and the worker takes a task,
 * runs its pending items and writes the final status under that mutex. The store holds the lasting
 * state, while the queue and run records exist in memory only. A run record must be dropped when
 * its run ends, or a later resume would act on it.
 */
#include "download/manager.hpp"

#include <algorithm>
#include <atomic>
#include <chrono>
#include <exception>
#include <random>

#include "core/errors.hpp"
#include "core/logger.hpp"
#include "core/text.hpp"
#include "core/values.hpp"
#include "download/work_download.hpp"
#include "pixiv/client.hpp"
#include "platform/thread_name.hpp"
#include "settings/client_settings_source.hpp"
#include "settings/settings.hpp"
#include "store/event_log.hpp"
#include "store/store.hpp"

namespace nimbrel {

namespace {

using RunPtr = std::shared_ptr<TaskRun>;

// The longest sleep between two looks at the queue when nothing wakes the worker.
constexpr auto kIdleLook = std::chrono::milliseconds(2000);

// A paused task counts too: it may be taken, and run_task keeps its status while the run's pause
// flag is set.
bool is_runnable(const std::string& status) {
  return status == "queued" || status == "paused" || status == "running";
}

// A task that no longer exists gives an empty string, which is not a runnable status.
std::string task_status(const std::optional<Json>& task) {
  return task ? as_text(task->value("status", Json(""))) : std::string();
}

}  // namespace

// Builds "t", the 14 digits of the local time and 20 random bits as five hex digits, so ids made
// within the same second differ by their random part. The generator is one per thread and needs no
// lock.
std::string new_task_id() {
  static thread_local std::mt19937_64 rng{std::random_device{}()};
  const std::string when = local_time_text(now_ts(), false);  // "YYYY-MM-DD HH:MM:SS"
  std::string id = "t";
  for (char c : when) {
    if (c >= '0' && c <= '9') id += c;
  }
  static constexpr char kHex[] = "0123456789abcdef";
  const auto bits = rng();
  for (int i = 0; i < 5; ++i) id += kHex[(bits >> (4 * i)) & 0xF];
  return id;
}

// A run that a start or retry reaches while it is still going (or still ending after a cancel)
// is "superseded": a fresh record takes its place in `runs` for the run that follows, and the
// ending run leaves the task's status and its re-queued items alone. Its end and the re-queue are
// ordered by the manager lock, which the run's final step holds while it writes.
struct DownloadManager::Impl {
  Settings& settings;
  Store& store;
  Logger& logger;
  const Naming& naming;
  const EventLog events;

  // Recursive because start_task and retry_failed hold it while they call enqueue, which locks it
  // again.
  std::recursive_mutex mutex;
  std::condition_variable_any wake;
  // Set under the mutex, so a wake-up that arrives after take_next found nothing but before the
  // wait begins is still seen by the wait's predicate.
  bool woken = false;
  std::deque<std::string> queue;
  // The record for a task's present or next run. For a superseded run this is already the next
  // one, while current_run still points to the old.
  std::map<std::string, RunPtr> runs;
  // Set together with current_run in take_next and cleared in forget_run_locked; empty while no
  // task runs.
  std::string current;
  RunPtr current_run;  // the record the worker's running task uses
  std::atomic<bool> stopping{false};
  std::thread worker;
  // True before the first start, so that wait_stopped returns at once when there is no worker.
  std::atomic<bool> worker_done{true};

  Impl(Settings& s, Store& st, Logger& l, const Naming& n)
      : settings(s), store(st), logger(l), naming(n), events(st, l) {}

  void log(const std::string& message, const std::string& level) { events.write(message, level); }

  void notify() {
    {
      std::lock_guard lock(mutex);
      woken = true;
    }
    wake.notify_all();
  }

  void remove_from_queue(const std::string& task_id) {
    queue.erase(std::remove(queue.begin(), queue.end(), task_id), queue.end());
  }

  // The record a control operation acts on, created when missing.
  RunPtr& run_record(const std::string& task_id) {
    auto& run = runs[task_id];
    if (!run) run = std::make_shared<TaskRun>(task_id);
    return run;
  }

  // Pause and cancel reach the running record too when a re-queue has already replaced it.
  template <typename F>
  void for_task_runs(const std::string& task_id, F&& apply) {
    if (auto it = runs.find(task_id); it != runs.end() && it->second) apply(*it->second);
    if (current != task_id || !current_run) return;
    auto it = runs.find(task_id);
    // Skips a record already reached through `runs`, so `apply` is called once per record.
    if (it == runs.end() || it->second != current_run) apply(*current_run);
  }

  void enqueue(const std::string& task_id) {
    std::lock_guard lock(mutex);
    auto it = runs.find(task_id);
    if (current == task_id) {
      // The run still going cannot take the re-queued items: give the next run its own record.
      if (current_run && (it == runs.end() || it->second == current_run)) {
        current_run->set_superseded();
        runs[task_id] = std::make_shared<TaskRun>(task_id);
      } else if (it == runs.end()) {
        runs[task_id] = std::make_shared<TaskRun>(task_id);
      }
    } else if (it == runs.end() || !it->second || it->second->cancelled()) {
      // A cancelled record cannot be used again: the item threads test cancelled() before each
      // item and would stop at once. Another record is kept, with its flags.
      runs[task_id] = std::make_shared<TaskRun>(task_id);
    }
    // A second start of a waiting task keeps its place in the queue and adds no second entry.
    if (std::find(queue.begin(), queue.end(), task_id) == queue.end()) queue.push_back(task_id);
    // Written under the lock that take_next needs, so the worker cannot see the task in the queue
    // with its old status and pass it over.
    store.update_task(task_id, {{"status", "queued"}});
    woken = true;
    wake.notify_all();
  }

  void retry_failed(const std::string& task_id) {
    // Held across the item writes so that an ending run cannot cancel the items just re-queued.
    std::lock_guard lock(mutex);
    if (current == task_id && current_run) {
      auto it = runs.find(task_id);
      if (it == runs.end() || it->second == current_run) {
        // Comes before enqueue(), which then finds a record other than current_run and leaves it
        // in place.
        current_run->set_superseded();
        runs[task_id] = std::make_shared<TaskRun>(task_id);
      }
    }
    for (const auto& item : store.get_items(task_id)) {
      const std::string status = as_text(item.value("status", Json("")));
      // Items that succeeded or were skipped keep their status and are not queued again.
      if (status == "failed" || status == "cancelled") {
        store.update_item(task_id, as_text(item["work_id"]), {{"status", "queued"}, {"error", ""}});
      }
    }
    // Clears the old error as well; enqueue() writes the status alone.
    store.update_task(task_id, {{"status", "queued"}, {"error", ""}});
    enqueue(task_id);
  }

  // Step 1 of the worker loop: the first runnable task in the queue, removed from it.
  bool take_next(std::string& task_id, RunPtr& run) {
    std::lock_guard lock(mutex);
    for (auto it = queue.begin(); it != queue.end(); ++it) {
      std::optional<Json> task;
      try {
        task = store.get_task(*it);
      } catch (const std::exception& e) {
        logger.error("读取任务失败：{}", e.what());
        // The unread task stays in the queue for a later look, and the next one is tried.
        continue;
      }
      if (!is_runnable(task_status(task))) continue;
      task_id = *it;
      // Erasing from a deque invalidates its iterators, so the id is copied first and the loop is
      // left by the return below.
      queue.erase(it);
      current = task_id;
      // Takes over the record that a control call may have prepared, so a pause set while the task
      // waited still holds.
      run = run_record(task_id);
      current_run = run;
      return true;
    }
    return false;
  }

  void worker_loop() {
    while (!stopping.load()) {
      std::string task_id;
      RunPtr run;
      if (!take_next(task_id, run)) {
        std::unique_lock lock(mutex);
        // The lock is free while waiting, and `woken` is reset once it is held again.
        wake.wait_for(lock, kIdleLook, [this] { return woken || stopping.load(); });
        woken = false;
        continue;
      }
      try {
        run_task(task_id, run);
      } catch (const std::exception& e) {
        log(std::string("任务异常：") + e.what(), "error");
        std::lock_guard lock(mutex);
        // A superseded task already belongs to its next run, whose "queued" must not become
        // "failed".
        if (!run->superseded()) {
          try {
            store.update_task(task_id,
                              {{"status", "failed"}, {"error", e.what()}, {"finished_at", now_ts()}});
          } catch (...) {
          }
        }
        forget_run_locked(task_id, run);
        continue;
      }
      std::lock_guard lock(mutex);
      // Needed for the early return of run_task, which skips finish(). After a normal end finish()
      // has done it already, and the repeat changes nothing.
      forget_run_locked(task_id, run);
    }
    // The last thing the loop does; from here on a join waits for little more than the thread's
    // exit.
    worker_done.store(true);
  }

  int thread_count(const Json& options) const {
    long long n = 0;
    // A missing, unreadable or zero value falls back to the setting. The result is held to 1 to 6:
    // 10 gives 6, -2 gives 1.
    if (options.is_object() && options.contains("threads")) n = parse_int(options["threads"]).value_or(0);
    if (n == 0) n = settings.int_setting("threads");
    return static_cast<int>(clamp<long long>(n, 1, 6));
  }

  void run_task(const std::string& task_id, const RunPtr& run) {
    auto task = store.get_task(task_id);
    // Read again because the task may have been removed or cancelled since take_next let go of the
    // lock.
    if (!task || task_status(task) == "cancelled") return;
    const std::string name = as_text(task->value("name", Json("")));
    // A run paused before it began keeps the status "paused".
    if (!run->paused()) store.update_task(task_id, {{"status", "running"}, {"started_at", now_ts()}});
    log("开始任务：" + name, "info");

    std::exception_ptr broke;
    try {
      run_items(*task, run);
    } catch (...) {
      // Kept until finish() has written the counts; the rethrow then lets worker_loop mark the
      // task failed with the message.
      broke = std::current_exception();
    }
    finish(task_id, name, run);
    if (broke) std::rethrow_exception(broke);
  }

  void run_items(const Json& task, const RunPtr& run) {
    const std::string task_id = as_text(task["id"]);
    const Json options = task.value("options", Json::object());
    // Read once: items re-queued during this run are left to the next one.
    const auto pending = store.pending_items(task_id);
    const int threads = thread_count(options);
    PixivClient client(client_settings(settings));

    std::atomic<std::size_t> next{0};
    std::mutex errors_mutex;
    auto work = [&] {
      while (!run->cancelled()) {
        // fetch_add hands each index to one thread, so no item is taken twice. Indexes past the
        // end tell the threads to stop.
        const std::size_t i = next.fetch_add(1);
        if (i >= pending.size()) return;
        const Json& item = pending[i];
        const std::string work_id = as_text(item["work_id"]);
        try {
          download_item(WorkDownloadContext{settings, store, naming, client, *run,
                                            [this](const std::string& m) { log(m, "info"); }},
                        task, options, item);
        } catch (const Cancelled&) {
          // Stopped by the cancel: the cancel itself has already marked the item.
        } catch (const std::exception& e) {
          // After a cancel, "failed" would overwrite the mark the cancel has set; after stop() it
          // would blame an item that was merely cut off.
          if (run->cancelled()) continue;
          std::lock_guard lock(errors_mutex);
          try {
            // A failing write is swallowed, since an exception leaving a thread's function would
            // end the whole process.
            store.update_item(task_id, work_id, {{"status", "failed"}, {"error", e.what()}});
          } catch (...) {
          }
          log("作品 " + work_id + " 失败：" + e.what(), "error");
        }
      }
    };
    // No more threads than items: 3 items with a limit of 6 start 3. An empty list still starts
    // one, which returns at once.
    const int spawned =
        static_cast<int>(std::min<std::size_t>(threads, std::max<std::size_t>(pending.size(), 1)));
    std::vector<std::thread> pool;
    pool.reserve(spawned);
    for (int i = 0; i < spawned; ++i) {
      pool.emplace_back([&, i] {
        set_thread_name("dl-" + std::to_string(i));
        work();
      });
    }
    // Must come before the return, because the threads use this function's locals by reference.
    for (auto& t : pool) t.join();
  }

  void finish(const std::string& task_id, const std::string& name, const RunPtr& run) {
    std::lock_guard lock(mutex);
    if (run->superseded()) return;  // a start or retry has re-queued the task: its next run ends it
    // Cut off by the server's stop, not by the user: the task stays as it is, and the stop marks
    // it interrupted as a crash would, so that a start resumes it.
    if (stopping.load()) return;
    const Json counts = store.item_counts(task_id);
    const long long success = counts.value("success", 0LL);
    const long long failed = counts.value("failed", 0LL);
    const long long skipped = counts.value("skipped", 0LL);
    std::string status = "completed";
    // Items the user cancelled (a cancelled task resumed, say) were not downloaded: never
    // "completed".
    if (run->cancelled() || counts.value("cancelled", 0LL) > 0) {
      status = "cancelled";
    } else if (failed > 0 && success == 0) {
      // Skipped items do not count as success: 1 failed and 5 skipped is "failed", while 1 failed
      // and 1 succeeded is "partial".
      status = "failed";
    } else if (failed > 0) {
      status = "partial";
    }
    store.update_task(task_id, {{"status", status},
                                {"finished_at", now_ts()},
                                {"success", success},
                                {"failed", failed},
                                {"skipped", skipped},
                                {"total", counts.value("total", 0LL)}});
    log(fmt::format("任务结束：{}（成功 {} / 失败 {} / 跳过 {}）", name, success, failed, skipped),
        status == "completed" ? "info" : "warn");
    // Reached by runs that were not superseded, so items a retry has just re-queued are not
    // touched here.
    if (run->cancelled()) {
      for (const auto& item : store.get_items(task_id)) {
        if (as_text(item.value("status", Json(""))) == "queued") {
          store.update_item(task_id, as_text(item["work_id"]), {{"status", "cancelled"}});
        }
      }
    }
    forget_run_locked(task_id, run);
  }

  // The run is over once its final status is written, under the same lock: a resume arriving
  // between that write and the worker's next turn would otherwise find the run and mark the
  // finished task "running" again, for good.
  void forget_run_locked(const std::string& task_id, const RunPtr& run) {
    // Each step first checks that the entry still belongs to this run; a fresh record that
    // enqueue() has put into `runs` stays for the next run.
    if (current == task_id) current.clear();
    if (current_run == run) current_run.reset();
    if (auto it = runs.find(task_id); it != runs.end() && it->second == run) runs.erase(it);
  }
};

DownloadManager::DownloadManager(Settings& settings, Store& store, Logger& logger) : naming_(settings) {
  // Made in the body, after naming_, because Impl keeps a reference to it.
  impl_ = std::make_unique<Impl>(settings, store, logger, naming_);
}

DownloadManager::~DownloadManager() {
  stop();
  if (impl_->worker.joinable()) {
    if (impl_->worker_done.load()) {
      impl_->worker.join();
    } else {
      impl_->worker.detach();
    }
  }
}

void DownloadManager::start() {
  std::lock_guard lock(impl_->mutex);
  // Calling start again while the worker runs does nothing.
  if (impl_->worker.joinable() && !impl_->worker_done.load()) return;
  // A thread that has finished is still joinable, and assigning over a joinable std::thread ends
  // the process.
  if (impl_->worker.joinable()) impl_->worker.join();
  impl_->stopping.store(false);
  // Set before the thread exists, so that a wait_stopped right after start does not take the
  // worker for finished.
  impl_->worker_done.store(false);
  impl_->worker = std::thread([this] {
    set_thread_name("download-worker");
    impl_->worker_loop();
  });
}

void DownloadManager::stop() {
  // Must come before the cancel flags: a run ended by them then finds `stopping` set in finish()
  // and leaves the task's status alone, rather than recording a cancel by the user.
  impl_->stopping.store(true);
  {
    std::lock_guard lock(impl_->mutex);
    for (auto& [id, run] : impl_->runs) {
      if (run) run->set_cancel(true);
    }
    // A superseded run is no longer in `runs` and would be missed by the loop above.
    if (impl_->current_run) impl_->current_run->set_cancel(true);
  }
  impl_->notify();
}

bool DownloadManager::wait_stopped(double seconds) {
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::duration<double>(seconds);
  while (!impl_->worker_done.load()) {
    // Gives up at the deadline and leaves the thread unjoined, so it can be called again. It does
    // not itself ask the worker to stop.
    if (std::chrono::steady_clock::now() >= deadline) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  if (impl_->worker.joinable()) impl_->worker.join();
  return true;
}

Json DownloadManager::create_task(const std::string& name, const std::string& source, const Json& works,
                                  const Json& options) {
  if (!works.is_array() || works.empty()) throw ValueError("没有可下载的作品");
  const std::string task_id = new_task_id();
  const std::string shown = text::trim(name).empty() ? std::string("未命名任务") : name;
  impl_->store.create_task(task_id, shown, source, options);
  impl_->store.add_items(task_id, works);
  impl_->store.update_task(task_id, {{"total", static_cast<long long>(works.size())}});
  impl_->events.write(fmt::format("任务已创建：{}（{} 个作品）", shown, works.size()));
  {
    // Queued only after the task and its items are stored, so the worker cannot pick up a task
    // without items.
    std::lock_guard lock(impl_->mutex);
    impl_->run_record(task_id);
    impl_->queue.push_back(task_id);
  }
  impl_->notify();
  // Another client may remove the task at once; the reply still names what was created.
  auto task = impl_->store.get_task(task_id);
  if (task) return *task;
  return Json{{"id", task_id}, {"name", shown}, {"source", source}};
}

void DownloadManager::enqueue(const std::string& task_id) { impl_->enqueue(task_id); }

void DownloadManager::retry_failed(const std::string& task_id) { impl_->retry_failed(task_id); }

bool DownloadManager::start_task(const std::string& task_id) {
  // Held from reading the status to acting on it, so the worker cannot finish the task in between.
  std::lock_guard lock(impl_->mutex);
  auto task = impl_->store.get_task(task_id);
  if (!task) return false;
  const std::string status = task_status(task);
  if (status == "failed" || status == "interrupted" || status == "cancelled") {
    impl_->retry_failed(task_id);
    impl_->events.write("任务已重新启动：" + task_id);
    return true;
  }
  if (status == "paused") {
    // The status outlives the run records, so a paused task may have none; `true` creates it,
    // where resume() would refuse.
    resume_locked(task_id, true);
    return true;
  }
  if (status == "queued") {
    auto& queue = impl_->queue;
    // The queue lives in memory, so a task stored as "queued" may be missing from it; one already
    // there is left in place.
    if (std::find(queue.begin(), queue.end(), task_id) == queue.end()) impl_->enqueue(task_id);
    return true;
  }
  // What remains, such as a running or completed task, is not started again.
  return false;
}

bool DownloadManager::pause(const std::string& task_id) {
  {
    std::lock_guard lock(impl_->mutex);
    // Creates a record for a waiting task as well, so that a later resume() finds one.
    impl_->run_record(task_id);
    impl_->for_task_runs(task_id, [](TaskRun& run) { run.set_pause(true); });
    if (impl_->current != task_id) impl_->remove_from_queue(task_id);
    impl_->store.update_task(task_id, {{"status", "paused"}});
  }
  impl_->events.write("任务已暂停：" + task_id);
  return true;
}

bool DownloadManager::resume(const std::string& task_id) {
  std::lock_guard lock(impl_->mutex);
  if (impl_->runs.count(task_id) == 0) return false;
  resume_locked(task_id, false);
  return true;
}

// The caller must hold the mutex. A run still going needs just its pause flag cleared, whereas a
// waiting task, or one whose run has been superseded, goes back into the queue.
void DownloadManager::resume_locked(const std::string& task_id, bool create) {
  if (create) impl_->run_record(task_id);
  impl_->for_task_runs(task_id, [](TaskRun& run) { run.set_pause(false); });
  if (impl_->current == task_id && impl_->current_run && !impl_->current_run->superseded()) {
    impl_->store.update_task(task_id, {{"status", "running"}});
  } else {
    impl_->enqueue(task_id);
  }
  impl_->events.write("任务已继续：" + task_id);
}

void DownloadManager::cancel(const std::string& task_id) {
  {
    std::lock_guard lock(impl_->mutex);
    impl_->for_task_runs(task_id, [](TaskRun& run) {
      run.set_cancel(true);
      // The pause is lifted so that a held run can go on and come to its end.
      run.set_pause(false);
    });
    impl_->remove_from_queue(task_id);
    for (const auto& item : impl_->store.get_items(task_id)) {
      const std::string status = as_text(item.value("status", Json("")));
      // Items already finished keep their result.
      if (status == "queued" || status == "running") {
        impl_->store.update_item(task_id, as_text(item["work_id"]), {{"status", "cancelled"}});
      }
    }
    // Written at once, without waiting for the run to end; its finish() later writes "cancelled"
    // again, with the counts.
    impl_->store.update_task(task_id, {{"status", "cancelled"}, {"finished_at", now_ts()}});
  }
  impl_->events.write("任务已取消：" + task_id);
}

}  // namespace nimbrel
