#pragma once
// What the store derives from the documented tables so that an archive of a million works stays
// fast: indexes, a trigram full-text table over the history's work ids and titles, counts (and
// for rare ones the rows) of their one- and two-character pieces (store/history_grams.hpp), the
// history's row count, byte sum and change version, and a version of its searched texts (for the
// in-memory copy of store/history_scan.hpp). All of it is created when missing each time
// the store opens (an app.db of an older version has none of it) and kept true by triggers, so
// every later writer, of whatever version, keeps it consistent without knowing it exists.
//
// The history's page_count and upload_date (what a download recorded of the work's version) are
// added here too, to files of versions that had neither; their rows read NULL, "not known".
//
// Consequences worth knowing:
//   - A conflicting insert into history always replaces the old row (a BEFORE INSERT trigger
//     deletes it first, firing the delete triggers): INSERT OR REPLACE, which every version
//     uses, then behaves the same whether or not recursive triggers are on.
//   - The full-text table and the gram rows are keyed by history's rowid; VACUUM keeps rowids
//     (SQLite copies tables with their rowids), so they stay valid. The full-text table needs
//     SQLite 3.34 or later (the trigram tokenizer); without it searches scan, with the same results.
#include <string>

namespace SQLite {
class Database;
}

namespace nimbrel::derived {

// Names the store's queries use.
inline constexpr const char* kRecentIndex = "idx_history_recent";  // (downloaded_at, work_id, title)
inline constexpr const char* kFullText = "history_text";

struct Status {
  bool full_text = false;  // the trigram table exists and is maintained (the gram tables always do)
};

// Deletes every history row in one statement. The per-row triggers of the full-text table and the
// gram index would cost a million-row history minutes; they are set aside for the statement and
// those structures emptied whole. Returns the number of rows deleted. Run inside a write
// transaction.
int clear_history(SQLite::Database& db, const Status& status);

// Creates whatever is missing and fills it from the tables, logging each step that has work to
// do. Run inside the write transaction of the store's opening.
Status ensure(SQLite::Database& db);

}  // namespace nimbrel::derived
