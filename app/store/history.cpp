// The download history: one row per work and folder it was saved into.
#include <SQLiteCpp/SQLiteCpp.h>

#include <algorithm>
#include <optional>
#include <string_view>

#include "core/logger.hpp"
#include "core/values.hpp"
#include "store/derived.hpp"
#include "store/history_scan.hpp"
#include "store/history_search.hpp"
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
                        long long size, const Json& page_count, const Json& upload_date) {
  const std::string files_json = records::encode_array(files);
  write([&](SQLite::Database& db) {
    sql::execute(
        db,
        "INSERT OR REPLACE INTO history (work_id, task_id, kind, title, rel_dir, files_json, size, "
        "downloaded_at, page_count, upload_date) VALUES (?, ?, ?, ?, ?, ?, ?, ?, ?, ?)",
        {work_id, task_id, kind, title, rel_dir, files_json, size, now_ts(), page_count, upload_date});
  });
}

namespace {

// Page order: newest download first. The ties of equal times are broken by the other columns of
// idx_history_recent and then rowid, so that walking that index yields exactly this order and
// neither a sort nor a table lookup is needed until a page's own rows are read.
constexpr std::string_view kNewestFirst = "ORDER BY downloaded_at DESC, work_id DESC, title DESC, rowid DESC";
constexpr std::string_view kOldestFirst = "ORDER BY downloaded_at ASC, work_id ASC, title ASC, rowid ASC";
// The same order for rows of the history joined as "h".
constexpr std::string_view kNewestFirstOf =
    "ORDER BY h.downloaded_at DESC, h.work_id DESC, h.title DESC, h.rowid DESC";

// Above this many index candidates, looking each one up in the table (about 1 us each on the
// benchmark machine) costs more than testing the in-memory copy of every row (store/history_scan,
// about 30 ms for a million rows).
constexpr long long kMaxCandidates = 10'000;

Json history_page_row(SQLite::Database& db, long long rowid) {
  return sql::query_one(db, sql::select(schema::kHistoryColumns, "FROM history WHERE rowid = ?"), {rowid});
}

// Steps through the rowids of a page-ordered statement: counts them all and keeps those of the
// window [offset, offset + limit); a negative limit keeps everything from offset.
long long collect_window(SQLite::Statement& statement, long long offset, long long limit,
                         std::vector<long long>& page) {
  long long seen = 0;
  while (statement.executeStep()) {
    if (seen >= offset && (limit < 0 || seen < offset + limit))
      page.push_back(statement.getColumn(0).getInt64());
    ++seen;
  }
  return seen;
}

}  // namespace

namespace {

// A page of a search whose total is known, walked along idx_history_recent from the nearer end:
// LIMIT stops the walk once the page is complete, so a common query costs a few thousand rows.
void walk_window(SQLite::Database& db, const std::string& pattern, long long total, long long offset,
                 long long limit, std::vector<long long>& page) {
  const long long count = limit < 0 ? total - offset : std::min(limit, total - offset);
  if (count <= 0) return;
  const bool newest = offset <= total / 2;
  SQLite::Statement walk(db, "SELECT rowid FROM history INDEXED BY " + std::string(derived::kRecentIndex) +
                                 " WHERE work_id LIKE ?1 OR title LIKE ?1 " +
                                 std::string(newest ? kNewestFirst : kOldestFirst) + " LIMIT ?2 OFFSET ?3");
  walk.bind(1, pattern);
  walk.bind(2, static_cast<int64_t>(count));
  walk.bind(3, static_cast<int64_t>(newest ? offset : total - offset - count));
  while (walk.executeStep()) page.push_back(walk.getColumn(0).getInt64());
  if (!newest) std::reverse(page.begin(), page.end());
}

// Up to this many rows an exact index lists them, sorted into page order (about 2.5 us a row);
// more are reached faster by the walk.
constexpr long long kListedRows = 4000;

// The page of an exact search of `total` rows: walked when `walk` (the rows are many), else read
// from the index's own list of them (`listed_sql`, keyed by its one parameter).
long long exact_window(SQLite::Database& db, const std::string& pattern, long long total, bool walk,
                       std::string_view listed_sql, const std::string& key, long long offset, long long limit,
                       std::vector<long long>& page) {
  if (walk) {
    walk_window(db, pattern, total, offset, limit, page);
    return total;
  }
  SQLite::Statement listed(db, std::string(listed_sql) + std::string(kNewestFirstOf));
  listed.bind(1, key);
  return collect_window(listed, offset, limit, page);
}

}  // namespace

long long Store::search_history(SQLite::Database& db, const std::string& query, long long offset,
                                long long limit, std::vector<long long>& page) const {
  // The user's "%" and "_" stay wildcards; the text itself is still only ever a bound value.
  const std::string pattern = "%" + query + "%";
  try {
    if (auto literal = history_search::literal(query)) {
      if (literal->characters <= 2) {
        // One or two characters: the gram index counts them, and lists them while they are rare.
        const Json gram =
            sql::query_one(db, "SELECT rows, dense FROM history_grams WHERE gram = ?", {literal->folded});
        if (gram.is_null()) return 0;
        return exact_window(db, pattern, gram["rows"].get<long long>(), gram["dense"].get<long long>() != 0,
                            "SELECT h.rowid FROM history_gram_rows AS g CROSS JOIN history AS h "
                            "ON h.rowid = g.row WHERE g.gram = ?1 ",
                            literal->folded, offset, limit, page);
      }
      if (full_text_) {
        // The phrase of the folded query occurs exactly where LIKE finds the query.
        const long long total =
            sql::query_value(db, "SELECT COUNT(*) FROM history_text WHERE history_text MATCH ?",
                             {literal->phrase()})
                .get<long long>();
        return exact_window(db, pattern, total, total > kListedRows,
                            "SELECT h.rowid FROM history_text CROSS JOIN history AS h "
                            "ON h.rowid = history_text.rowid WHERE history_text MATCH ?1 ",
                            literal->phrase(), offset, limit, page);
      }
    } else if (const auto grams = history_search::run_grams(query); !grams.empty()) {
      // Every matching row holds each of these grams: one that no row holds answers at once, and
      // a rare one lists the candidates, which LIKE then decides on.
      std::string marks;
      sql::Params params;
      for (const auto& gram : grams) {
        marks += marks.empty() ? "?" : ", ?";
        params.push_back(gram);
      }
      const auto found =
          sql::query(db, "SELECT gram, rows, dense FROM history_grams WHERE gram IN (" + marks + ")", params);
      if (found.size() < grams.size()) return 0;
      const Json* rarest = nullptr;
      for (const auto& row : found) {
        if (row["dense"].get<long long>() == 0 &&
            (rarest == nullptr || row["rows"].get<long long>() < (*rarest)["rows"].get<long long>()))
          rarest = &row;
      }
      if (rarest != nullptr) {
        SQLite::Statement narrowed(
            db,
            "SELECT h.rowid FROM history_gram_rows AS g CROSS JOIN history AS h "
            "ON h.rowid = g.row WHERE g.gram = ?1 AND (h.work_id LIKE ?2 OR h.title LIKE ?2) " +
                std::string(kNewestFirstOf));
        narrowed.bind(1, (*rarest)["gram"].get<std::string>());
        narrowed.bind(2, pattern);
        return collect_window(narrowed, offset, limit, page);
      }
    }
    if (auto trigrams = !history_search::literal(query) && full_text_ ? history_search::trigram_query(query)
                                                                      : std::nullopt) {
      const Json candidates = sql::query_value(
          db, "SELECT COUNT(*) FROM (SELECT rowid FROM history_text WHERE history_text MATCH ? LIMIT ?)",
          {*trigrams, kMaxCandidates + 1});
      if (candidates.get<long long>() <= kMaxCandidates) {
        // The index narrows, LIKE decides: the results are those of the plain search.
        SQLite::Statement narrowed(db,
                                   "SELECT h.rowid FROM history_text CROSS JOIN history AS h "
                                   "ON h.rowid = history_text.rowid WHERE history_text MATCH ?1 "
                                   "AND (h.work_id LIKE ?2 OR h.title LIKE ?2) " +
                                       std::string(kNewestFirstOf));
        narrowed.bind(1, *trigrams);
        narrowed.bind(2, pattern);
        return collect_window(narrowed, offset, limit, page);
      }
    }
  } catch (const SQLite::Exception& e) {
    // A damaged index must not cost the user the search: scan instead.
    logger().warning("历史搜索索引查询失败（{}），改为逐行比对", e.what());
    page.clear();
  }
  if (const auto total = scan_->search(db, query, offset, limit, page)) return *total;
  SQLite::Statement scan(db, "SELECT rowid FROM history INDEXED BY " + std::string(derived::kRecentIndex) +
                                 " WHERE work_id LIKE ?1 OR title LIKE ?1 " + std::string(kNewestFirst));
  scan.bind(1, pattern);
  return collect_window(scan, offset, limit, page);
}

Json Store::history(long long limit, long long offset, const std::string& query) const {
  const long long from = std::max(0LL, offset);  // SQLite reads a negative OFFSET as 0
  std::vector<Json> rows;
  long long total = 0;
  // "%" at either end of the query adds nothing to the pattern's own: "%猫" is the search "猫", and
  // a query of "%" alone matches every row, as no query does.
  const std::string core(history_search::without_outer_percents(query));
  read_snapshot([&](SQLite::Database& db) {
    if (!core.empty()) {
      std::vector<long long> page;
      total = search_history(db, core, from, limit, page);
      rows.reserve(page.size());
      for (long long rowid : page) rows.push_back(history_page_row(db, rowid));
      return;
    }
    total = sql::query_value(db, "SELECT row_count FROM history_totals WHERE id = 1").get<long long>();
    const long long count = limit < 0 ? total - from : std::min(limit, total - from);
    if (count <= 0) return;
    const std::string from_index = "FROM history INDEXED BY " + std::string(derived::kRecentIndex) + " ";
    if (from <= total / 2) {
      rows = sql::query(
          db,
          sql::select(schema::kHistoryColumns, from_index + std::string(kNewestFirst) + " LIMIT ? OFFSET ?"),
          {count, from});
    } else {
      // A deep page is walked to from the oldest end: no offset costs more than half the index.
      rows = sql::query(
          db,
          sql::select(schema::kHistoryColumns, from_index + std::string(kOldestFirst) + " LIMIT ? OFFSET ?"),
          {count, total - from - count});
      std::reverse(rows.begin(), rows.end());
    }
  });

  Json items = Json::array();
  for (auto& row : rows) {
    if (!row.is_null()) items.push_back(records::history_entry(std::move(row)));
  }
  Json out = Json::object();
  out["items"] = std::move(items);
  out["total"] = total;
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
  write([&](SQLite::Database& db) { deleted = derived::clear_history(db, derived::Status{full_text_}); });
  return deleted;
}

long long Store::history_count() const {
  Json count;
  read([&](SQLite::Database& db) {
    count = sql::query_value(db, "SELECT row_count FROM history_totals WHERE id = 1");
  });
  return count.is_null() ? 0 : count.get<long long>();
}

namespace {

std::string version_of(SQLite::Database& db) {
  return as_text(sql::query_value(db, "SELECT epoch || '-' || version FROM history_totals WHERE id = 1"));
}

}  // namespace

std::string Store::history_version() const {
  std::string version;
  read([&](SQLite::Database& db) { version = version_of(db); });
  return version;
}

std::string Store::each_history_id(const std::function<void(std::string_view)>& each) const {
  std::string version;
  read_snapshot([&](SQLite::Database& db) {
    version = version_of(db);
    // The primary key's index yields the ids in order, so a repeated id (a work saved into two
    // folders) follows its first row and is skipped here; SQL's DISTINCT costs more than the walk.
    SQLite::Statement ids(db, "SELECT work_id FROM history ORDER BY work_id");
    std::string previous;
    bool first = true;
    while (ids.executeStep()) {
      const SQLite::Column column = ids.getColumn(0);
      const char* text = column.getText();  // before getBytes, as SQLite asks
      const std::string_view id(text, static_cast<std::size_t>(column.getBytes()));
      if (!first && id == previous) continue;
      first = false;
      previous.assign(id);
      each(id);
    }
  });
  return version;
}

}  // namespace nimbrel
