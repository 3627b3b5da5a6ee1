// The download history: one row per work and folder it was saved into.
#include <SQLiteCpp/SQLiteCpp.h>

#include "core/util.hpp"
#include "store/records.hpp"
#include "store/schema.hpp"
#include "store/sql.hpp"
#include "store/store.hpp"

namespace nimbrel {

std::vector<std::string> Store::history_ids() const {
  std::vector<Json> rows;
  read([&](SQLite::Database& db) { rows = sql::query(db, "SELECT DISTINCT work_id FROM history"); });
  std::vector<std::string> ids;
  ids.reserve(rows.size());
  for (const auto& row : rows) ids.push_back(as_text(row["work_id"]));
  return ids;
}

bool Store::is_downloaded(const std::string& work_id) const {
  Json found;
  read([&](SQLite::Database& db) {
    found = sql::query_value(db, "SELECT 1 FROM history WHERE work_id = ? LIMIT 1", {work_id});
  });
  return !found.is_null();
}

std::optional<Json> Store::get_history(const std::string& work_id) const {
  Json row;
  read([&](SQLite::Database& db) {
    // A replaced row gets a new rowid, so rowid orders downloads made within one clock tick.
    row = sql::query_one(
        db,
        sql::select(schema::kHistoryColumns,
                    "FROM history WHERE work_id = ? ORDER BY downloaded_at DESC, rowid DESC LIMIT 1"),
        {work_id});
  });
  if (row.is_null()) return std::nullopt;
  return records::history_entry(std::move(row));
}

void Store::add_history(const std::string& work_id, const std::string& task_id, long long kind,
                        const std::string& title, const std::string& rel_dir, const Json& files,
                        long long size) {
  const std::string files_json = records::encode_array(files);
  write([&](SQLite::Database& db) {
    sql::execute(db,
                 "INSERT OR REPLACE INTO history (work_id, task_id, kind, title, rel_dir, files_json, size, "
                 "downloaded_at) VALUES (?, ?, ?, ?, ?, ?, ?, ?)",
                 {work_id, task_id, kind, title, rel_dir, files_json, size, now_ts()});
  });
}

Json Store::history(long long limit, long long offset, const std::string& query) const {
  // The user's "%" and "_" stay wildcards; the text itself is still only ever a bound value.
  std::string where;
  sql::Params match;
  if (!query.empty()) {
    where = "WHERE work_id LIKE ? OR title LIKE ? ";
    const std::string pattern = "%" + query + "%";
    match = {pattern, pattern};
  }
  sql::Params page = match;
  page.push_back(limit);
  page.push_back(offset);

  std::vector<Json> rows;
  Json total;
  read([&](SQLite::Database& db) {
    // rowid keeps pages from overlapping when downloads share a timestamp.
    rows = sql::query(
        db,
        sql::select(schema::kHistoryColumns,
                    "FROM history " + where + "ORDER BY downloaded_at DESC, rowid DESC LIMIT ? OFFSET ?"),
        page);
    total = sql::query_value(db, "SELECT COUNT(*) FROM history " + where, match);
  });

  Json items = Json::array();
  for (auto& row : rows) items.push_back(records::history_entry(std::move(row)));
  Json out = Json::object();
  out["items"] = std::move(items);
  out["total"] = std::move(total);
  out["offset"] = offset;
  out["limit"] = limit;
  return out;
}

int Store::delete_history(const std::string& work_id, const std::optional<std::string>& rel_dir) {
  int deleted = 0;
  write([&](SQLite::Database& db) {
    deleted = rel_dir ? sql::execute(db, "DELETE FROM history WHERE work_id = ? AND rel_dir = ?",
                                     {work_id, *rel_dir})
                      : sql::execute(db, "DELETE FROM history WHERE work_id = ?", {work_id});
  });
  return deleted;
}

int Store::clear_history() {
  int deleted = 0;
  write([&](SQLite::Database& db) { deleted = sql::execute(db, "DELETE FROM history"); });
  return deleted;
}

long long Store::history_count() const {
  Json count;
  read([&](SQLite::Database& db) { count = sql::query_value(db, "SELECT COUNT(*) FROM history"); });
  return count.get<long long>();
}

}  // namespace nimbrel
