/*
 * Keeps the piece counts and row lists by three routes that must agree: SQL in triggers for
 * ordinary writes, build() for a full refill, and add_rows() for a batch. The triggers cut their
 * pieces in SQL through grams_of(), the other two in C++ through characters() and collect(), so a
 * change to what counts as a piece belongs in both. Each route counts a row once per distinct
 * piece and drops a piece's list when its count passes kDenseRows. build() and add_rows() both
 * finish by creating the triggers.
 */
#include "store/history_grams.hpp"

#include <SQLiteCpp/SQLiteCpp.h>

#include <algorithm>
#include <unordered_map>

namespace nimbrel::history_grams {
namespace {

// The distinct grams of one row (`row` is NEW or OLD) in SQL, exactly as build() computes them:
// every character and every pair of neighbours of lower(work_id) and of lower(title), never a pair
// across the two.
std::string grams_of(const std::string& row) {
  const std::string id = row + ".work_id";
  const std::string title = row + ".title";
  // The counter i runs to the longer text's length, and each branch stops at its own text's end:
  // "aba" yields a, b, ab and ba. An empty text yields nothing, although i always holds 1.
  return "SELECT DISTINCT g FROM (WITH RECURSIVE i(n) AS (SELECT 1 UNION ALL SELECT n + 1 FROM i WHERE n < "
         "max(length(" +
         id + "), length(" + title +
         "))) "
         "SELECT substr(lower(" +
         id + "), n, 1) AS g FROM i WHERE n <= length(" + id +
         ") "
         "UNION ALL SELECT substr(lower(" +
         id + "), n, 2) FROM i WHERE n < length(" + id +
         ") "
         "UNION ALL SELECT substr(lower(" +
         title + "), n, 1) FROM i WHERE n <= length(" + title +
         ") "
         "UNION ALL SELECT substr(lower(" +
         title + "), n, 2) FROM i WHERE n < length(" + title + "))";
}

std::string added_steps() {
  const std::string grams = grams_of("NEW");
  const std::string dense = std::to_string(kDenseRows);
  // The count is raised first because the later steps read it. The 2000th row is still listed; the
  // 2001st sets dense, and the delete, tied to exactly that count, clears the list once instead of
  // on every later insert. WHERE true keeps SQLite from parsing ON CONFLICT as a join's ON clause.
  return "INSERT INTO history_grams (gram, rows, dense) SELECT g, 1, 0 FROM (" + grams +
         ") WHERE true ON CONFLICT (gram) DO UPDATE SET rows = rows + 1; "
         // The row that makes a gram common: its listed rows go, and no row is listed for it again.
         "UPDATE history_grams SET dense = 1 WHERE dense = 0 AND rows > " +
         dense + " AND gram IN (" + grams +
         "); "
         "DELETE FROM history_gram_rows WHERE gram IN (SELECT gram FROM history_grams WHERE dense = 1 AND "
         "rows = " +
         std::to_string(kDenseRows + 1) + " AND gram IN (" + grams +
         ")); "
         "INSERT OR IGNORE INTO history_gram_rows (gram, row) SELECT gram, NEW.rowid FROM history_grams "
         "WHERE dense = 0 AND gram IN (" +
         grams + "); ";
}

std::string removed_steps() {
  const std::string grams = grams_of("OLD");
  // A piece whose count reaches zero loses its row and with it the dense mark, so if it returns it
  // starts as rare.
  return "DELETE FROM history_gram_rows WHERE row = OLD.rowid AND gram IN (" + grams +
         "); "
         "UPDATE history_grams SET rows = rows - 1 WHERE gram IN (" +
         grams +
         "); "
         "DELETE FROM history_grams WHERE rows <= 0 AND gram IN (" +
         grams + "); ";
}

struct Trigger {
  std::string name;
  std::string sql;
};

// The update trigger removes before it adds: a piece in both old and new text at 2000 rows goes to
// 1999 and back. The other order would touch 2001 and mark it dense for good.
std::vector<Trigger> triggers() {
  return {
      {"history_grams_insert",
       "CREATE TRIGGER IF NOT EXISTS history_grams_insert AFTER INSERT ON history BEGIN " + added_steps() +
           "END"},
      {"history_grams_delete",
       "CREATE TRIGGER IF NOT EXISTS history_grams_delete AFTER DELETE ON history BEGIN " + removed_steps() +
           "END"},
      {"history_grams_update",
       "CREATE TRIGGER IF NOT EXISTS history_grams_update AFTER UPDATE OF work_id, title ON history BEGIN " +
           removed_steps() + added_steps() + "END"},
  };
}

struct Gram {
  long long rows = 0;
  bool dense = false;
  // Rowids holding the gram, filled only while it is not dense.
  std::vector<long long> listed;
};

// Adds the distinct grams of one folded text to `out`.
void collect(std::string_view text, std::vector<std::string_view>& out) {
  const auto chars = characters(text);
  for (std::size_t i = 0; i < chars.size(); ++i) {
    out.push_back(chars[i]);
    // Neighbours lie side by side in the text, so one view covers both without copying. The views
    // borrow from the text, which must outlive them.
    if (i + 1 < chars.size()) {
      out.emplace_back(chars[i].data(), chars[i].size() + chars[i + 1].size());
    }
  }
}

}  // namespace

// suspend_insert_trigger() takes the front name, so the insert trigger has to stay first.
const std::vector<std::string> kTriggerNames = {"history_grams_insert", "history_grams_delete",
                                                "history_grams_update"};

std::vector<std::string_view> characters(std::string_view text) {
  std::vector<std::string_view> out;
  std::size_t i = 0;
  while (i < text.size()) {
    const std::size_t start = i;
    // The cast matters where char is signed, since 0xC3 would otherwise compare as negative. The
    // bytes C3 A9 become one piece; a stray A9 stands alone, so malformed text still advances.
    if (static_cast<unsigned char>(text[i++]) >= 0xC0) {
      while (i < text.size() && (static_cast<unsigned char>(text[i]) & 0xC0) == 0x80) ++i;
    }
    out.push_back(text.substr(start, i - start));
  }
  return out;
}

void build(SQLite::Database& db) {
  // create_triggers() skips names that exist, so old triggers must go for the current SQL to take
  // effect.
  for (const auto& name : kTriggerNames) db.exec("DROP TRIGGER IF EXISTS " + name);
  db.exec("DROP TABLE IF EXISTS history_gram_rows");
  db.exec("DROP TABLE IF EXISTS history_grams");
  db.exec(
      "CREATE TABLE history_grams (gram TEXT PRIMARY KEY, rows INTEGER NOT NULL, dense INTEGER NOT NULL) "
      "WITHOUT ROWID");
  db.exec(
      "CREATE TABLE history_gram_rows (gram TEXT NOT NULL, row INTEGER NOT NULL, PRIMARY KEY (gram, row)) "
      "WITHOUT ROWID");

  // Counted here rather than in SQL: one pass over the rows instead of a sort of every gram of every row.
  std::unordered_map<std::string, Gram> grams;
  std::vector<std::string_view> found;
  SQLite::Statement rows(db, "SELECT rowid, lower(work_id), lower(title) FROM history");
  while (rows.executeStep()) {
    const long long rowid = rows.getColumn(0).getInt64();
    const SQLite::Column id = rows.getColumn(1);
    const char* id_text = id.getText();
    const std::string id_value(id_text, static_cast<std::size_t>(id.getBytes()));
    const SQLite::Column title = rows.getColumn(2);
    const char* title_text = title.getText();
    const std::string title_value(title_text, static_cast<std::size_t>(title.getBytes()));
    found.clear();
    collect(id_value, found);
    collect(title_value, found);
    // Sorting brings equal pieces together for unique(), so one found in both id and title counts
    // the row once, like DISTINCT in the triggers.
    std::sort(found.begin(), found.end());
    found.erase(std::unique(found.begin(), found.end()), found.end());
    for (std::string_view piece : found) {
      Gram& gram = grams[std::string(piece)];
      // Counting comes before the dense check, so the total stays exact after listing stops.
      ++gram.rows;
      if (gram.dense) continue;
      if (gram.rows > kDenseRows) {
        gram.dense = true;
        // Swapping with an empty vector releases the memory, which clear() would keep.
        std::vector<long long>().swap(gram.listed);
      } else {
        gram.listed.push_back(rowid);
      }
    }
  }

  SQLite::Statement count(db, "INSERT INTO history_grams (gram, rows, dense) VALUES (?, ?, ?)");
  SQLite::Statement list(db, "INSERT INTO history_gram_rows (gram, row) VALUES (?, ?)");
  for (const auto& [piece, gram] : grams) {
    count.bind(1, piece);
    count.bind(2, static_cast<int64_t>(gram.rows));
    count.bind(3, gram.dense ? 1 : 0);
    count.exec();
    count.reset();
    for (long long rowid : gram.listed) {
      list.bind(1, piece);
      list.bind(2, static_cast<int64_t>(rowid));
      list.exec();
      list.reset();
    }
  }
  create_triggers(db);
}

// The threshold is written into the trigger text as a number, so existing triggers keep the old
// one if kDenseRows changes.
void create_triggers(SQLite::Database& db) {
  for (const auto& trigger : triggers()) db.exec(trigger.sql);
}

bool suspend_insert_trigger(SQLite::Database& db) {
  SQLite::Statement exists(db, "SELECT 1 FROM sqlite_master WHERE type = 'trigger' AND name = ?");
  exists.bind(1, kTriggerNames.front());
  if (!exists.executeStep()) return false;
  // The delete and update triggers stay active. Removing or retitling a new row before add_rows()
  // would subtract counts not yet added.
  db.exec("DROP TRIGGER " + kTriggerNames.front());
  return true;
}

// Grouping by gram costs one read and one count write per distinct gram, however many rows share
// it. Each new row must appear once: a repeated rowid would be counted twice but listed once.
void add_rows(SQLite::Database& db, const std::vector<NewRow>& rows) {
  std::unordered_map<std::string, std::vector<long long>> added;  // gram -> the new rows holding it
  std::vector<std::string_view> found;
  for (const auto& row : rows) {
    // lower() of SQLite folds ASCII letters only.
    std::string id = row.work_id, title = row.title;
    for (auto* text : {&id, &title})
      for (auto& c : *text)
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    found.clear();
    collect(id, found);
    collect(title, found);
    std::sort(found.begin(), found.end());
    found.erase(std::unique(found.begin(), found.end()), found.end());
    for (std::string_view piece : found) added[std::string(piece)].push_back(row.rowid);
  }
  SQLite::Statement read(db, "SELECT rows, dense FROM history_grams WHERE gram = ?");
  SQLite::Statement write(db,
                          "INSERT INTO history_grams (gram, rows, dense) VALUES (?, ?, ?) "
                          "ON CONFLICT (gram) DO UPDATE SET rows = excluded.rows, dense = excluded.dense");
  SQLite::Statement unlist(db, "DELETE FROM history_gram_rows WHERE gram = ?");
  SQLite::Statement list(db, "INSERT OR IGNORE INTO history_gram_rows (gram, row) VALUES (?, ?)");
  for (const auto& [piece, rowids] : added) {
    read.bind(1, piece);
    // A gram not yet in the table starts from these values.
    long long count = 0;
    bool dense = false;
    if (read.executeStep()) {
      count = read.getColumn(0).getInt64();
      dense = read.getColumn(1).getInt() != 0;
    }
    read.reset();
    const bool was_dense = dense;
    count += static_cast<long long>(rowids.size());
    // With 1990 stored, 10 new rows give 2000 and all are listed; 15 give 2005, so the old list is
    // deleted and none are added. An earlier dense mark holds whatever the count.
    dense = dense || count > kDenseRows;
    write.bind(1, piece);
    write.bind(2, static_cast<int64_t>(count));
    write.bind(3, dense ? 1 : 0);
    write.exec();
    write.reset();
    if (dense && !was_dense) {  // the gram became common: its listed rows go
      unlist.bind(1, piece);
      unlist.exec();
      unlist.reset();
    }
    if (dense) continue;
    for (long long rowid : rowids) {
      list.bind(1, piece);
      list.bind(2, static_cast<int64_t>(rowid));
      list.exec();
      list.reset();
    }
  }
  // Restored last, after the batch is counted, so later inserts are counted by the trigger again.
  create_triggers(db);
}

}  // namespace nimbrel::history_grams
