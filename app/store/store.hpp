#pragma once
// Everything the server keeps across restarts except the settings: download tasks and their
// items, the download history, follow subscriptions, the application log and a key/value table,
// in one SQLite file. One Store exists per process and every server thread shares it.
//
// Records come back as JSON objects in table column order, with the JSON columns decoded:
//   Task          tasks columns, options_json -> "options", live item counts over the stored
//                 counters plus "queued", "running", "cancelled"
//   TaskItem      items columns, files_json -> "files", "kind" an integer, "id" = work_id
//   HistoryEntry  history columns, files_json -> "files"
//   Subscription  subscriptions columns, filters_json/options_json -> "filters"/"options",
//                 "enabled" a boolean
//   LogEntry      id, ts, level, message
// A row that does not exist reads as std::nullopt (single records) or an empty list.
//
// "fields" arguments are JSON objects; names outside each operation's list are ignored. Database
// errors propagate as SQLite::Exception.
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "core/json.hpp"

namespace SQLite {
class Database;
}
namespace nimbrel::sql {
class StatementCache;
}

namespace nimbrel {

class HistoryScan;

class Store {
 public:
  // Creates the folder and the schema when missing. Does not touch tasks left running by an
  // earlier process: the owner calls interrupt_running_tasks() before starting any worker.
  explicit Store(const std::filesystem::path& path);
  ~Store();
  Store(const Store&) = delete;
  Store& operator=(const Store&) = delete;

  // Any later operation throws. Errors while closing are ignored.
  void close();

  // --- tasks ---
  // Returns the task as read back, or an empty object if it cannot be read back.
  Json create_task(const std::string& task_id, const std::string& name, const std::string& source,
                   const Json& options = nullptr);
  std::optional<Json> get_task(const std::string& task_id) const;
  std::vector<Json> list_tasks(long long limit = 100) const;  // newest first
  // Fields: status, started_at, finished_at, total, success, failed, skipped, error, name.
  void update_task(const std::string& task_id, const Json& fields);
  void delete_task(const std::string& task_id);
  // Only "completed" and "cancelled" are honoured; returns the number of tasks removed.
  int clear_tasks(const std::vector<std::string>& statuses);
  // Marks tasks a previous process left running, paused or queued as interrupted and fails their
  // unfinished items; returns the number of tasks marked.
  int interrupt_running_tasks();
  // The folders (relative to the download root) of the items of tasks left running or paused:
  // where a process that ended mid-download may have left temporary files. Call before
  // interrupt_running_tasks().
  std::vector<std::string> unfinished_item_folders() const;

  // --- items ---
  // `works` is an array of Work objects (or any objects with the same keys), each with an "id".
  // Re-adding a work id replaces its row; the task's stored total becomes works.size().
  void add_items(const std::string& task_id, const Json& works);
  std::vector<Json> get_items(const std::string& task_id) const;  // by idx
  // At most `limit` items from position `offset` in idx order.
  std::vector<Json> get_items(const std::string& task_id, long long offset, long long limit) const;
  // The same among the items with exactly `status`, and how many such items there are.
  std::vector<Json> get_items_with_status(const std::string& task_id, const std::string& status,
                                          long long offset, long long limit) const;
  long long count_items_with_status(const std::string& task_id, const std::string& status) const;
  std::optional<Json> get_item(const std::string& task_id, const std::string& work_id) const;
  // Fields: status, path, rel_dir, files (array), files_json (text), error, bytes, page_count,
  // downloaded_pages, skipped, title, kind. updated_at advances on every call.
  void update_item(const std::string& task_id, const std::string& work_id, const Json& fields);
  // {total, success, failed, skipped, queued, running, cancelled}
  Json item_counts(const std::string& task_id) const;
  // Queued and failed items by idx, as raw rows (files_json left as text).
  std::vector<Json> pending_items(const std::string& task_id) const;

  // --- history ---
  std::vector<std::string> history_ids() const;
  // A text that changes whenever the history changes, whoever changes it (kept by triggers).
  std::string history_version() const;
  // Calls `each` with every work id of the history once, holding the store lock, and returns the
  // history_version() read in the same snapshot. For replies too large to build as records.
  std::string each_history_id(const std::function<void(std::string_view)>& each) const;
  bool is_downloaded(const std::string& work_id) const;
  std::optional<Json> get_history(const std::string& work_id) const;  // newest folder
  // `page_count` and `upload_date`: the version of the work that was saved (null: not known).
  void add_history(const std::string& work_id, const std::string& task_id, long long kind,
                   const std::string& title, const std::string& rel_dir, const Json& files, long long size,
                   const Json& page_count = nullptr, const Json& upload_date = nullptr);
  // For each of `ids` the history holds: {page_count, upload_date} of its newest entry, null where
  // not known (store/history_versions.cpp).
  std::unordered_map<std::string, Json> history_versions(const std::vector<std::string>& ids) const;
  // Fills page_count and upload_date of every entry of each work where they are not known; values
  // already recorded stay. `versions` maps work ids to {page_count, upload_date}.
  void note_history_versions(const std::unordered_map<std::string, Json>& versions);
  // {items, total, offset, limit}, newest download first; `query` is a contains-match on work_id
  // or title in which "%" and "_" keep their LIKE meaning (see store/history_search.hpp for how
  // the trigram index narrows it without changing it).
  Json history(long long limit = 200, long long offset = 0, const std::string& query = "") const;
  // Every folder of the work without `rel_dir`, else that folder only; returns rows deleted.
  int delete_history(const std::string& work_id, const std::optional<std::string>& rel_dir = std::nullopt);
  int clear_history();
  long long history_count() const;  // from the maintained counters, not a count of the rows
  // A work found in a folder of an existing archive: one history entry of its work and folder.
  struct FoundWork {
    std::string work_id;
    long long kind = 0;
    std::string rel_dir;
    std::vector<std::string> files;  // relative to the download root, "/" separators
    long long size = 0;
    double modified = 0;  // the newest file's time: when it was downloaded, as far as one can tell
  };
  // For each found work, whether the history already holds its work and folder.
  std::vector<bool> known_history(const std::vector<FoundWork>& works) const;
  // Adds in one transaction the found works the history does not hold yet, with task_id
  // "import"; an entry already there is kept as it is. Returns for each whether it was added.
  std::vector<bool> import_history(const std::vector<FoundWork>& works);

  // --- subscriptions ---
  // `sub` must hold an "id". Returns the row as read back (an empty object if it cannot be).
  Json add_subscription(const Json& sub);
  // Fields: filters, options, enabled, name, uid, interval_minutes, last_check, next_check, path,
  // naming_rule, last_status, last_error, new_count.
  void update_subscription(const std::string& sub_id, const Json& fields);
  std::optional<Json> get_subscription(const std::string& sub_id) const;
  std::vector<Json> list_subscriptions() const;  // oldest first
  // Enabled subscriptions with next_check null or <= at (default now), never-scheduled first.
  std::vector<Json> due_subscriptions(std::optional<double> at = std::nullopt) const;
  void delete_subscription(const std::string& sub_id);

  // --- application log, statistics, meta ---
  // Keeps only the 2000 newest entries.
  void log(const std::string& message, const std::string& level = "info");
  // Entries with id > after_id in ascending order; when more than `limit` qualify, only the newest
  // `limit` of them.
  std::vector<Json> recent_logs(long long limit = 300, long long after_id = 0) const;
  // {tasks: status -> n, items: status -> n over the 30 newest tasks, history, bytes, subscriptions}
  Json stats() const;
  std::string get_meta(const std::string& key, const std::string& fallback = "") const;
  void set_meta(const std::string& key, const Json& value);  // stores the value's text form

 private:
  using Work = std::function<void(SQLite::Database&)>;
  // Runs `work` holding the lock, on the open connection.
  void read(const Work& work) const;
  // Runs `work` holding the lock inside one transaction, committed before returning. Inside an
  // enclosing write it joins that transaction instead of opening another.
  void write(const Work& work);
  // read() inside one read transaction, so that its statements see the same state even when
  // another connection writes in between.
  void read_snapshot(const Work& work) const;
  // The rowids of the rows matching a non-empty query, in page order, from `offset` at most
  // `limit` of them; returns the number of all matching rows. Runs under the lock.
  long long search_history(SQLite::Database& db, const std::string& query, long long offset, long long limit,
                           std::vector<long long>& page) const;

  // Guards db_ (open or closed) and every statement and commit run on it, reads included: the
  // connection is shared by all server threads. Re-entrant, so an operation may call another
  // while holding it. Rows are turned into records only after it is released. Components with a
  // lock of their own (the download manager) take theirs first, never this one first.
  mutable std::recursive_mutex mutex_;
  std::unique_ptr<SQLite::Database> db_;
  std::unique_ptr<sql::StatementCache> statements_;  // of db_; destroyed before it
  bool full_text_ = false;  // the history's trigram table exists (set once at opening)
  // The in-memory copy for the searches that must test every row (store/history_scan.hpp).
  std::unique_ptr<HistoryScan> scan_;
};

}  // namespace nimbrel
