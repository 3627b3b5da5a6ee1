#include "store/derived.hpp"

#include <SQLiteCpp/SQLiteCpp.h>

#include <chrono>
#include <set>
#include <string_view>

#include "core/logger.hpp"
#include "store/history_grams.hpp"
#include "store/sql.hpp"

namespace nimbrel::derived {
namespace {

struct Object {
  std::string_view name;
  std::string_view sql;
};

// Newest-first history pages walk idx_history_recent; it also holds what a search tests, so a
// search that must scan reads the index alone. Task lists and item counts have their own.
constexpr Object kIndexes[] = {
    {"idx_history_recent",
     "CREATE INDEX IF NOT EXISTS idx_history_recent ON history (downloaded_at, work_id, title)"},
    {"idx_tasks_created", "CREATE INDEX IF NOT EXISTS idx_tasks_created ON tasks (created_at)"},
    {"idx_items_status", "CREATE INDEX IF NOT EXISTS idx_items_status ON items (task_id, status)"},
};

// One row: the history's row count and byte sum, a version that every change moves, and an epoch
// drawn when the row is (re)built, so that version numbers of two builds never meet.
constexpr std::string_view kTotalsTable =
    "CREATE TABLE IF NOT EXISTS history_totals (id INTEGER PRIMARY KEY CHECK (id = 1), "
    "row_count INTEGER NOT NULL, byte_sum INTEGER NOT NULL, version INTEGER NOT NULL, epoch TEXT NOT NULL)";

// Trigrams of the ASCII-lower-cased work ids and titles (lower() folds exactly the letters LIKE
// folds), with positions: a phrase of a query's trigrams is found exactly where the query occurs,
// so a search without wildcards is counted here with the same result as LIKE, and any other search
// is narrowed. Contentless: the history holds the text.
constexpr std::string_view kFullTextTable =
    "CREATE VIRTUAL TABLE IF NOT EXISTS history_text USING fts5(work_id, title, content='', "
    "tokenize='trigram case_sensitive 1', detail='full')";

// Without recursive triggers, the row that INSERT OR REPLACE removes fires no delete trigger; so
// the conflicting row is deleted first, as an ordinary delete that fires them.
constexpr Object kReplaceTrigger = {
    "history_replaces",
    "CREATE TRIGGER IF NOT EXISTS history_replaces BEFORE INSERT ON history BEGIN "
    "DELETE FROM history WHERE work_id = NEW.work_id AND rel_dir = NEW.rel_dir; END"};

constexpr Object kTotalsTriggers[] = {
    {"history_totals_insert",
     "CREATE TRIGGER IF NOT EXISTS history_totals_insert AFTER INSERT ON history BEGIN "
     "UPDATE history_totals SET row_count = row_count + 1, byte_sum = byte_sum + NEW.size, "
     "version = version + 1; END"},
    {"history_totals_delete",
     "CREATE TRIGGER IF NOT EXISTS history_totals_delete AFTER DELETE ON history BEGIN "
     "UPDATE history_totals SET row_count = row_count - 1, byte_sum = byte_sum - OLD.size, "
     "version = version + 1; END"},
    {"history_totals_update",
     "CREATE TRIGGER IF NOT EXISTS history_totals_update AFTER UPDATE ON history BEGIN "
     "UPDATE history_totals SET byte_sum = byte_sum - OLD.size + NEW.size, version = version + 1; END"},
};

// A version of what a search that tests every row reads: work ids, titles and their order. The
// in-memory copy of those (store/history_scan.hpp) is made again when it moves; other changes (a
// size, the version columns that listings record) leave it. The epoch tells two builds apart.
constexpr std::string_view kScanVersionTable =
    "CREATE TABLE IF NOT EXISTS history_scan_version (id INTEGER PRIMARY KEY CHECK (id = 1), "
    "version INTEGER NOT NULL, epoch TEXT NOT NULL)";
constexpr Object kScanVersionTriggers[] = {
    {"history_scan_version_insert",
     "CREATE TRIGGER IF NOT EXISTS history_scan_version_insert AFTER INSERT ON history BEGIN "
     "UPDATE history_scan_version SET version = version + 1; END"},
    {"history_scan_version_delete",
     "CREATE TRIGGER IF NOT EXISTS history_scan_version_delete AFTER DELETE ON history BEGIN "
     "UPDATE history_scan_version SET version = version + 1; END"},
    {"history_scan_version_update",
     "CREATE TRIGGER IF NOT EXISTS history_scan_version_update AFTER UPDATE OF work_id, title, downloaded_at "
     "ON history BEGIN UPDATE history_scan_version SET version = version + 1; END"},
};

// What a download recorded of the work's version, added to the history of an older app.db; its
// rows keep NULL there, which reads as "not known".
constexpr Object kHistoryVersionColumns[] = {
    {"page_count", "ALTER TABLE history ADD COLUMN page_count INTEGER"},
    {"upload_date", "ALTER TABLE history ADD COLUMN upload_date TEXT"},
};

// A contentless table forgets a row only when told the values it indexed.
constexpr Object kFullTextTriggers[] = {
    {"history_text_insert",
     "CREATE TRIGGER IF NOT EXISTS history_text_insert AFTER INSERT ON history BEGIN "
     "INSERT INTO history_text (rowid, work_id, title) VALUES (NEW.rowid, lower(NEW.work_id), "
     "lower(NEW.title)); "
     "END"},
    {"history_text_delete",
     "CREATE TRIGGER IF NOT EXISTS history_text_delete AFTER DELETE ON history BEGIN "
     "INSERT INTO history_text (history_text, rowid, work_id, title) "
     "VALUES ('delete', OLD.rowid, lower(OLD.work_id), lower(OLD.title)); END"},
    {"history_text_update",
     "CREATE TRIGGER IF NOT EXISTS history_text_update AFTER UPDATE OF work_id, title ON history BEGIN "
     "INSERT INTO history_text (history_text, rowid, work_id, title) "
     "VALUES ('delete', OLD.rowid, lower(OLD.work_id), lower(OLD.title)); "
     "INSERT INTO history_text (rowid, work_id, title) VALUES (NEW.rowid, lower(NEW.work_id), "
     "lower(NEW.title)); "
     "END"},
};

// The trigram table of earlier versions (case folded as Unicode does, no positions): it could only
// narrow, and history_text does that too.
constexpr std::string_view kOldFullText[] = {"history_fts_insert", "history_fts_delete",
                                             "history_fts_update"};

std::set<std::string, std::less<>> schema_names(SQLite::Database& db) {
  std::set<std::string, std::less<>> names;
  for (const auto& row : sql::query(db, "SELECT name FROM sqlite_master"))
    names.insert(row["name"].get<std::string>());
  return names;
}

template <std::size_t N>
bool all_present(const std::set<std::string, std::less<>>& names, const Object (&objects)[N]) {
  for (const auto& object : objects) {
    if (!names.contains(object.name)) return false;
  }
  return true;
}

template <std::size_t N>
void create_all(SQLite::Database& db, const Object (&objects)[N]) {
  for (const auto& object : objects) db.exec(std::string(object.sql));
}

// Runs one step of the migration of an older archive, with its duration in the server log.
template <typename Step>
void timed(std::string_view what, Step&& step) {
  logger().info("数据库维护：{}…", what);
  const auto started = std::chrono::steady_clock::now();
  step();
  const std::chrono::duration<double> took = std::chrono::steady_clock::now() - started;
  logger().info("数据库维护：{}完成，用时 {:.2f} 秒", what, took.count());
}

bool create_full_text(SQLite::Database& db) {
  try {
    // A table whose triggers were missing may hold rows that no longer exist: it starts over.
    db.exec("DROP TABLE IF EXISTS history_text");
    db.exec(std::string(kFullTextTable));
    db.exec(
        "INSERT INTO history_text (rowid, work_id, title) SELECT rowid, lower(work_id), lower(title) FROM "
        "history");
    return true;
  } catch (const SQLite::Exception& e) {
    // An SQLite without FTS5 or the trigram tokenizer: searches scan instead.
    logger().warning("数据库维护：无法建立历史全文索引（{}），搜索将逐行比对", e.what());
    return false;
  }
}

}  // namespace

int clear_history(SQLite::Database& db, const Status& status) {
  for (const auto& trigger : history_grams::kTriggerNames) db.exec("DROP TRIGGER IF EXISTS " + trigger);
  for (const auto& trigger : kScanVersionTriggers)
    db.exec("DROP TRIGGER IF EXISTS " + std::string(trigger.name));
  if (status.full_text) {
    for (const auto& trigger : kFullTextTriggers)
      db.exec("DROP TRIGGER IF EXISTS " + std::string(trigger.name));
    db.exec("INSERT INTO history_text (history_text) VALUES ('delete-all')");
  }
  db.exec("DELETE FROM history_gram_rows");
  db.exec("DELETE FROM history_grams");
  const int deleted = sql::execute(db, "DELETE FROM history");
  db.exec("UPDATE history_scan_version SET version = version + 1");
  create_all(db, kScanVersionTriggers);
  history_grams::create_triggers(db);
  if (status.full_text) create_all(db, kFullTextTriggers);
  return deleted;
}

Status ensure(SQLite::Database& db) {
  const auto names = schema_names(db);
  const bool replace_trigger = names.contains(kReplaceTrigger.name);

  std::set<std::string, std::less<>> history_columns;
  for (const auto& row : sql::query(db, "SELECT name FROM pragma_table_info('history')"))
    history_columns.insert(row["name"].get<std::string>());
  for (const auto& column : kHistoryVersionColumns) {
    if (history_columns.contains(column.name)) continue;
    timed(std::string("历史记录增加字段 ") + std::string(column.name),
          [&] { db.exec(std::string(column.sql)); });
  }

  for (const auto& index : kIndexes) {
    if (names.contains(index.name)) continue;
    timed(index.name, [&] { db.exec(std::string(index.sql)); });
  }

  // Counters that missed changes (a trigger was missing while someone wrote) are counted again.
  const bool totals_kept = names.contains("history_totals") && replace_trigger &&
                           all_present(names, kTotalsTriggers) &&
                           !sql::query_value(db, "SELECT 1 FROM history_totals WHERE id = 1").is_null();
  if (!totals_kept) {
    timed("统计历史记录数量与大小", [&] {
      db.exec(std::string(kTotalsTable));
      sql::execute(db,
                   "INSERT OR REPLACE INTO history_totals (id, row_count, byte_sum, version, epoch) "
                   "SELECT 1, COUNT(*), COALESCE(SUM(size), 0), 0, lower(hex(randomblob(8))) FROM history");
    });
  }

  const bool scan_version_kept =
      names.contains("history_scan_version") && all_present(names, kScanVersionTriggers) &&
      !sql::query_value(db, "SELECT 1 FROM history_scan_version WHERE id = 1").is_null();
  if (!scan_version_kept) {
    db.exec(std::string(kScanVersionTable));
    sql::execute(db,
                 "INSERT OR REPLACE INTO history_scan_version (id, version, epoch) "
                 "VALUES (1, 0, lower(hex(randomblob(8))))");
  }

  if (names.contains("history_fts")) {
    timed("移除旧的历史全文索引", [&] {
      for (std::string_view trigger : kOldFullText) db.exec("DROP TRIGGER IF EXISTS " + std::string(trigger));
      db.exec("DROP TABLE IF EXISTS history_fts");
    });
  }

  Status status;
  const bool full_text_kept =
      names.contains(kFullText) && replace_trigger && all_present(names, kFullTextTriggers);
  if (full_text_kept) {
    status.full_text = true;
  } else {
    timed("建立历史记录全文索引", [&] { status.full_text = create_full_text(db); });
  }

  bool grams_kept =
      names.contains(history_grams::kCounts) && names.contains(history_grams::kRows) && replace_trigger;
  for (const auto& trigger : history_grams::kTriggerNames) grams_kept = grams_kept && names.contains(trigger);
  if (!grams_kept) timed("建立历史记录单字与双字索引", [&] { history_grams::build(db); });

  db.exec(std::string(kReplaceTrigger.sql));
  create_all(db, kTotalsTriggers);
  create_all(db, kScanVersionTriggers);
  if (status.full_text) create_all(db, kFullTextTriggers);
  history_grams::create_triggers(db);
  return status;
}

}  // namespace nimbrel::derived
