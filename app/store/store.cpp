#include "store/store.hpp"

#include <SQLiteCpp/SQLiteCpp.h>
#include <sqlite3.h>

#include <algorithm>
#include <stdexcept>

#include "core/values.hpp"
#include "platform/utf8_paths.hpp"
#include "store/derived.hpp"
#include "store/history_scan.hpp"
#include "store/schema.hpp"
#include "store/sql.hpp"

namespace nimbrel {
namespace {

constexpr int kBusyTimeoutMs = 30'000;
constexpr int kLogKeep = 2000;
constexpr int kStatsRecentTasks = 30;

Json counts_by_status(const std::vector<Json>& rows) {
  Json out = Json::object();
  for (const auto& row : rows) out[as_text(row["status"])] = row["n"];
  return out;
}

}  // namespace

Store::Store(const std::filesystem::path& path) : scan_(std::make_unique<HistoryScan>()) {
  if (path.has_parent_path()) std::filesystem::create_directories(path.parent_path());
  // No mutex of SQLite's own: mutex_ already serializes every use of the connection, and SQLite's
  // would be taken again on every step and column read (a fifth of the time of walking a million
  // history rows).
  db_ = std::make_unique<SQLite::Database>(
      path_text(path), SQLite::OPEN_READWRITE | SQLite::OPEN_CREATE | SQLite::OPEN_NOMUTEX, kBusyTimeoutMs);
  // WAL lets readers in other connections (a backup, the sqlite3 shell) work while we write;
  // NORMAL is durable across application crashes, which is what a download log needs.
  db_->exec("PRAGMA journal_mode=WAL");
  db_->exec("PRAGMA synchronous=NORMAL");
  statements_ = std::make_unique<sql::StatementCache>(*db_);
  // Derived structures (indexes, the full-text table, counters) come with the schema in the same
  // transaction: an archive of an older version is brought up to date once, here.
  write([this](SQLite::Database& db) {
    db.exec(std::string(schema::kCreate));
    full_text_ = derived::ensure(db).full_text;
  });
}

Store::~Store() { close(); }

void Store::close() {
  std::lock_guard lock(mutex_);
  // Cached statements must be finalized before their connection closes. SQLiteCpp closes in its
  // destructor and never throws from it.
  statements_.reset();
  db_.reset();
}

void Store::read(const Work& work) const {
  std::lock_guard lock(mutex_);
  if (!db_) throw std::logic_error("the store is closed");
  sql::StatementCache::Use use(statements_.get());
  work(*db_);
}

void Store::write(const Work& work) {
  std::lock_guard lock(mutex_);
  if (!db_) throw std::logic_error("the store is closed");
  sql::StatementCache::Use use(statements_.get());
  if (sqlite3_get_autocommit(db_->getHandle()) == 0) {
    work(*db_);
    return;
  }
  // IMMEDIATE takes the write lock up front, so contention with another connection waits out
  // the busy timeout instead of failing on a read-to-write upgrade.
  sql::execute(*db_, "BEGIN IMMEDIATE");
  try {
    work(*db_);
    sql::execute(*db_, "COMMIT");
  } catch (...) {
    if (sqlite3_get_autocommit(db_->getHandle()) == 0) (void)db_->tryExec("ROLLBACK");
    throw;
  }
}

void Store::read_snapshot(const Work& work) const {
  read([&](SQLite::Database& db) {
    if (sqlite3_get_autocommit(db.getHandle()) == 0) {
      work(db);  // already inside a transaction
      return;
    }
    sql::execute(db, "BEGIN");
    try {
      work(db);
    } catch (...) {
      (void)db.tryExec("ROLLBACK");
      throw;
    }
    sql::execute(db, "COMMIT");
  });
}

// --- application log ---

void Store::log(const std::string& message, const std::string& level) {
  write([&](SQLite::Database& db) {
    sql::execute(db, "INSERT INTO applog (ts, level, message) VALUES (?, ?, ?)", {now_ts(), level, message});
    sql::execute(db, "DELETE FROM applog WHERE id <= (SELECT MAX(id) FROM applog) - ?", {kLogKeep});
  });
}

std::vector<Json> Store::recent_logs(long long limit, long long after_id) const {
  std::vector<Json> rows;
  read([&](SQLite::Database& db) {
    // Newest first so LIMIT keeps the newest entries: a reader far behind jumps ahead.
    rows =
        sql::query(db, sql::select(schema::kLogColumns, "FROM applog WHERE id > ? ORDER BY id DESC LIMIT ?"),
                   {after_id, limit});
  });
  std::reverse(rows.begin(), rows.end());
  return rows;
}

// --- statistics and meta ---

Json Store::stats() const {
  std::vector<Json> task_rows, item_rows;
  Json totals, subscriptions;
  read([&](SQLite::Database& db) {
    task_rows = sql::query(db, "SELECT status, COUNT(*) AS n FROM tasks GROUP BY status");
    // Both through indexes (idx_tasks_created, idx_items_status); the history's figures are the
    // counters its triggers keep, not a scan of a table that may hold a million rows.
    item_rows = sql::query(db,
                           "SELECT status, COUNT(*) AS n FROM items WHERE task_id IN "
                           "(SELECT id FROM tasks ORDER BY created_at DESC LIMIT ?) GROUP BY status",
                           {kStatsRecentTasks});
    totals = sql::query_one(db, "SELECT row_count, byte_sum FROM history_totals WHERE id = 1");
    subscriptions = sql::query_value(db, "SELECT COUNT(*) FROM subscriptions");
  });
  Json out = Json::object();
  out["tasks"] = counts_by_status(task_rows);
  out["items"] = counts_by_status(item_rows);
  out["history"] = totals.is_null() ? Json(0) : totals["row_count"];
  out["bytes"] = totals.is_null() ? Json(0) : totals["byte_sum"];
  out["subscriptions"] = std::move(subscriptions);
  return out;
}

std::string Store::get_meta(const std::string& key, const std::string& fallback) const {
  Json value;
  read([&](SQLite::Database& db) {
    value = sql::query_value(db, "SELECT value FROM meta WHERE key = ?", {key});
  });
  return value.is_null() ? fallback : as_text(value);
}

void Store::set_meta(const std::string& key, const Json& value) {
  write([&](SQLite::Database& db) {
    sql::execute(db, "INSERT OR REPLACE INTO meta (key, value) VALUES (?, ?)", {key, as_text(value)});
  });
}

}  // namespace nimbrel
