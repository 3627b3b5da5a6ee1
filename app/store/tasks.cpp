// Tasks and the works inside them.
#include <SQLiteCpp/SQLiteCpp.h>

#include <algorithm>
#include <array>
#include <string_view>

#include "core/errors.hpp"
#include "core/values.hpp"
#include "store/records.hpp"
#include "store/schema.hpp"
#include "store/sql.hpp"
#include "store/store.hpp"

namespace nimbrel {
namespace {

// Shown to the user in the task list after a restart.
constexpr const char* kTaskInterrupted = "服务重启，任务已中断";
// Goes into the error column of each item that interrupt_running_tasks fails; kTaskInterrupted
// goes on the task row.
constexpr const char* kItemInterrupted = "任务中断";

// The statuses item_counts reports even when no item has them. A status that is not listed here
// counts towards the total only.
constexpr std::array<std::string_view, 6> kCountedStatuses = {"success", "failed",  "skipped",
                                                              "queued",  "running", "cancelled"};

// Values of one items row for a newly added work, in the column order of the insert below.
sql::Params item_values(const std::string& task_id, const Json& work, long long idx, double now) {
  // add_items calls this before it opens its transaction, so one bad work rejects the whole call
  // and leaves the stored items as they were.
  if (!work.is_object() || !work.contains("id") || work["id"].is_null()) {
    throw ValueError("work without an id");
  }
  // The first key that is present and not null decides, "type" before "kind": {"type": 1, "kind":
  // 2} gives 1, {"type": null, "kind": 2} gives 2, and a work with neither stays 0.
  long long kind = 0;
  for (const char* key : {"type", "kind"}) {
    auto it = work.find(key);
    if (it != work.end() && !it->is_null()) {
      kind = to_int(*it);
      break;
    }
  }
  // Nine values for the nine placeholders of the insert in add_items; its other columns are
  // literals there. A change to one list needs the same change to the other.
  return {task_id,
          as_text(work["id"]),
          idx,
          as_text(work.value("title", Json())),
          kind,
          as_text(work.value("user_id", Json())),
          as_text(work.value("user_name", Json())),
          to_int(work.value("page_count", Json())),
          now};
}

}  // namespace

// --- tasks ---

Json Store::create_task(const std::string& task_id, const std::string& name, const std::string& source,
                        const Json& options) {
  const std::string options_json = records::encode_object(options);
  // The row starts as "queued", a status interrupt_running_tasks also looks for, so a task that
  // never got to start is marked too after a restart.
  write([&](SQLite::Database& db) {
    sql::execute(db,
                 "INSERT INTO tasks (id, name, source, status, created_at, options_json) "
                 "VALUES (?, ?, ?, ?, ?, ?)",
                 {task_id, name, source, "queued", now_ts(), options_json});
  });
  return get_task(task_id).value_or(Json::object());
}

// The row and the live counts come from two separate reads. An item that finishes between them
// shows in the counts but not yet in the row's own columns.
std::optional<Json> Store::get_task(const std::string& task_id) const {
  Json row;
  read([&](SQLite::Database& db) {
    row = sql::query_one(db, sql::select(schema::kTaskColumns, "FROM tasks WHERE id = ?"), {task_id});
  });
  if (row.is_null()) return std::nullopt;
  return records::task(std::move(row), item_counts(task_id));
}

// Runs one extra count query for each task returned, so the cost grows with `limit`. SQLite takes
// a negative limit as no limit.
std::vector<Json> Store::list_tasks(long long limit) const {
  std::vector<Json> rows;
  read([&](SQLite::Database& db) {
    // rowid breaks ties of equal creation times so the order is stable between polls.
    rows = sql::query(
        db, sql::select(schema::kTaskColumns, "FROM tasks ORDER BY created_at DESC, rowid DESC LIMIT ?"),
        {limit});
  });
  std::vector<Json> tasks;
  tasks.reserve(rows.size());
  for (auto& row : rows) {
    // The id has to be read here, before the next line moves the row away.
    Json counts = item_counts(as_text(row["id"]));
    tasks.push_back(records::task(std::move(row), counts));
  }
  return tasks;
}

void Store::update_task(const std::string& task_id, const Json& fields) {
  auto assignments = sql::pick(fields, {"status", "started_at", "finished_at", "total", "success", "failed",
                                        "skipped", "error", "name"});
  if (assignments.empty()) return;
  write([&](SQLite::Database& db) { sql::update(db, "tasks", assignments, "id = ?", {task_id}); });
}

// Both deletes share one transaction, so an error in the second also brings the items back.
void Store::delete_task(const std::string& task_id) {
  write([&](SQLite::Database& db) {
    sql::execute(db, "DELETE FROM items WHERE task_id = ?", {task_id});
    sql::execute(db, "DELETE FROM tasks WHERE id = ?", {task_id});
  });
}

int Store::clear_tasks(const std::vector<std::string>& statuses) {
  // Only finished-for-good tasks may be cleared in bulk; failed or interrupted ones still offer a
  // retry and are removed one by one.
  sql::Params honoured;
  // Walking the fixed list instead of the argument drops unsupported statuses and duplicates:
  // {"failed", "completed", "completed"} leaves just "completed".
  for (const char* status : {"completed", "cancelled"}) {
    if (std::find(statuses.begin(), statuses.end(), status) != statuses.end()) honoured.push_back(status);
  }
  if (honoured.empty()) return 0;
  // The text holds only placeholders, one for each honoured status; the values are bound, and the
  // same list serves both deletes.
  const std::string in = "status IN (" + sql::placeholders(honoured.size()) + ")";
  int removed = 0;
  write([&](SQLite::Database& db) {
    // Items must go first, because they are found through their task rows. In the opposite order
    // the subquery would match nothing and the items would stay behind without a task.
    sql::execute(db, "DELETE FROM items WHERE task_id IN (SELECT id FROM tasks WHERE " + in + ")", honoured);
    removed = sql::execute(db, "DELETE FROM tasks WHERE " + in, honoured);
  });
  return removed;
}

// Works from the stored status alone and cannot tell a leftover task from a live one, so calling
// it after a worker has started would mark that worker's task as interrupted.
int Store::interrupt_running_tasks() {
  int marked = 0;
  write([&](SQLite::Database& db) {
    // Tasks are marked before the items are touched, since the second statement finds its items by
    // the "interrupted" status set here.
    marked = sql::execute(db,
                          "UPDATE tasks SET status = ?, finished_at = ?, error = ? "
                          "WHERE status IN (?, ?, ?)",
                          {"interrupted", now_ts(), kTaskInterrupted, "running", "paused", "queued"});
    // Only queued and running items are failed; those that already ended keep their status and
    // error. The subquery matches tasks interrupted in earlier runs as well, not just the ones
    // marked above.
    sql::execute(db,
                 "UPDATE items SET status = ?, error = ? WHERE status IN (?, ?) "
                 "AND task_id IN (SELECT id FROM tasks WHERE status = ?)",
                 {"failed", kItemInterrupted, "queued", "running", "interrupted"});
  });
  return marked;
}

// Selects by the "running" and "paused" statuses, which interrupt_running_tasks overwrites; called
// after it, this would find none of the leftover tasks. Items with an empty rel_dir are left out,
// and a folder shared by several items is returned once.
std::vector<std::string> Store::unfinished_item_folders() const {
  std::vector<Json> rows;
  read([&](SQLite::Database& db) {
    rows = sql::query(db,
                      "SELECT DISTINCT rel_dir FROM items WHERE rel_dir != '' AND task_id IN "
                      "(SELECT id FROM tasks WHERE status IN (?, ?))",
                      {"running", "paused"});
  });
  std::vector<std::string> folders;
  for (const auto& row : rows) folders.push_back(as_text(row.value("rel_dir", Json(""))));
  return folders;
}

// --- items ---

void Store::add_items(const std::string& task_id, const Json& works) {
  std::vector<sql::Params> rows;
  // Anything but an array counts as an empty list: no row is added, but the stored total is still
  // set to 0.
  if (works.is_array()) {
    const double now = now_ts();
    rows.reserve(works.size());
    for (std::size_t i = 0; i < works.size(); ++i) {
      // idx is the position within this call's array, starting from 0, and it is what the
      // get_items functions order by.
      rows.push_back(item_values(task_id, works[i], static_cast<long long>(i), now));
    }
  }
  write([&](SQLite::Database& db) {
    // REPLACE removes the old row and inserts a new one, so adding a work again puts it back to
    // "queued" and clears its path, files, error and byte count. The statement is prepared once
    // and reused for all rows.
    SQLite::Statement insert(db,
                             "INSERT OR REPLACE INTO items (task_id, work_id, idx, title, kind, user_id, "
                             "user_name, status, path, rel_dir, files_json, error, bytes, page_count, "
                             "downloaded_pages, skipped, updated_at) "
                             "VALUES (?, ?, ?, ?, ?, ?, ?, 'queued', '', '', '[]', '', 0, ?, 0, 0, ?)");
    for (const auto& values : rows) {
      // SQLite refuses new bindings on a statement that has been stepped until it is reset. Its
      // parameters are numbered from 1, hence the + 1 below.
      insert.reset();
      for (std::size_t k = 0; k < values.size(); ++k)
        sql::bind_value(insert, static_cast<int>(k) + 1, values[k]);
      insert.exec();
    }
    // Part of the same transaction as the inserts, so other connections never see the new items
    // with the old total.
    sql::execute(db, "UPDATE tasks SET total = ? WHERE id = ?",
                 {static_cast<long long>(rows.size()), task_id});
  });
}

std::vector<Json> Store::get_items(const std::string& task_id) const {
  std::vector<Json> rows;
  read([&](SQLite::Database& db) {
    rows = sql::query(db, sql::select(schema::kItemColumns, "FROM items WHERE task_id = ? ORDER BY idx"),
                      {task_id});
  });
  for (auto& row : rows) row = records::item(std::move(row));
  return rows;
}

// Offset 20 with limit 10 gives the 21st to 30th items, and an offset past the end gives an empty
// list. The SQL takes the limit before the offset, the reverse of the parameters here.
std::vector<Json> Store::get_items(const std::string& task_id, long long offset, long long limit) const {
  std::vector<Json> rows;
  read([&](SQLite::Database& db) {
    rows = sql::query(
        db, sql::select(schema::kItemColumns, "FROM items WHERE task_id = ? ORDER BY idx LIMIT ? OFFSET ?"),
        {task_id, limit, offset});
  });
  for (auto& row : rows) row = records::item(std::move(row));
  return rows;
}

// The offset counts matching items, not idx values: if the failed items have idx 1, 4 and 9,
// offset 1 with limit 2 returns those at 4 and 9.
std::vector<Json> Store::get_items_with_status(const std::string& task_id, const std::string& status,
                                               long long offset, long long limit) const {
  std::vector<Json> rows;
  read([&](SQLite::Database& db) {
    rows =
        sql::query(db,
                   sql::select(schema::kItemColumns,
                               "FROM items WHERE task_id = ? AND status = ? ORDER BY idx LIMIT ? OFFSET ?"),
                   {task_id, status, limit, offset});
  });
  for (auto& row : rows) row = records::item(std::move(row));
  return rows;
}

long long Store::count_items_with_status(const std::string& task_id, const std::string& status) const {
  Json count;
  read([&](SQLite::Database& db) {
    // Counted in idx_items_status alone.
    count = sql::query_value(db, "SELECT COUNT(*) FROM items WHERE task_id = ? AND status = ?",
                             {task_id, status});
  });
  // COUNT(*) yields a row even when nothing matches, so there is a number to read here, 0 for an
  // unknown task.
  return count.get<long long>();
}

std::optional<Json> Store::get_item(const std::string& task_id, const std::string& work_id) const {
  Json row;
  read([&](SQLite::Database& db) {
    row =
        sql::query_one(db, sql::select(schema::kItemColumns, "FROM items WHERE task_id = ? AND work_id = ?"),
                       {task_id, work_id});
  });
  if (row.is_null()) return std::nullopt;
  return records::item(std::move(row));
}

void Store::update_item(const std::string& task_id, const std::string& work_id, const Json& fields) {
  auto assignments = sql::pick(fields, {"status", "path", "rel_dir", "files_json", "error", "bytes",
                                        "page_count", "downloaded_pages", "skipped", "title", "kind"});
  if (fields.is_object() && fields.contains("files")) {
    // The decoded list wins over pre-encoded text given in the same call.
    std::erase_if(assignments, [](const sql::Assignment& a) { return a.column == "files_json"; });
    assignments.push_back({"files_json", records::encode_array(fields["files"])});
  }
  // Added without condition, so the list is never empty and no early return is needed as in
  // update_task; even a call without known fields moves the time forward.
  assignments.push_back({"updated_at", now_ts()});
  write([&](SQLite::Database& db) {
    sql::update(db, "items", assignments, "task_id = ? AND work_id = ?", {task_id, work_id});
  });
}

// Three "success" items and one "queued" give total 4, success 3, queued 1 and 0 for the rest. A
// task without items, or an unknown one, gives zeros throughout.
Json Store::item_counts(const std::string& task_id) const {
  std::vector<Json> rows;
  read([&](SQLite::Database& db) {
    rows = sql::query(db, "SELECT status, COUNT(*) AS n FROM items WHERE task_id = ? GROUP BY status",
                      {task_id});
  });
  Json counts = Json::object();
  counts["total"] = 0;
  for (auto status : kCountedStatuses) counts[std::string(status)] = 0;
  long long total = 0;
  for (const auto& row : rows) {
    const long long n = row["n"].get<long long>();
    total += n;
    const std::string status = as_text(row["status"]);
    // An unlisted status has already been added to `total` but gets no key of its own, so the
    // named counts may sum to less than the total.
    if (counts.contains(status) && status != "total") counts[status] = n;
  }
  counts["total"] = total;
  return counts;
}

// Failed items are included so that a retry takes them up again. Running ones are not; those left
// by an earlier process come back here once interrupt_running_tasks has failed them.
std::vector<Json> Store::pending_items(const std::string& task_id) const {
  std::vector<Json> rows;
  read([&](SQLite::Database& db) {
    rows = sql::query(
        db,
        sql::select(schema::kItemColumns, "FROM items WHERE task_id = ? AND status IN (?, ?) ORDER BY idx"),
        {task_id, "queued", "failed"});
  });
  return rows;
}

}  // namespace nimbrel
