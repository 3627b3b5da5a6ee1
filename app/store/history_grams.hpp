#pragma once
// The history's index of one- and two-character pieces, for the searches the trigram table cannot
// narrow. For every piece (a "gram") of the ASCII-lower-cased work ids and titles it keeps the
// number of rows that hold it, which is exactly the number of rows a search for that piece
// matches: LIKE folds ASCII letters only, as SQLite's lower() does. While a gram is rare
// (at most kDenseRows rows) it also keeps those rows; a common one is found faster by walking the
// newest-first index, which reaches a page's matches within a few thousand rows.
//
// Triggers keep both tables true for every writer. A gram that became common stays marked so
// (its rows are not listed again) even when deletions make it rare: walking still finds it.
#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

namespace SQLite {
class Database;
}

namespace nimbrel::history_grams {

inline constexpr long long kDenseRows = 2000;

// Table and trigger names, for the store's check of what exists.
inline constexpr const char* kCounts = "history_grams";
inline constexpr const char* kRows = "history_gram_rows";
extern const std::vector<std::string> kTriggerNames;

// The characters of a text as SQLite's length() and substr() count them: a byte from 0xC0 up
// takes the continuation bytes after it, every other byte stands alone.
std::vector<std::string_view> characters(std::string_view text);

// Creates both tables and their triggers, filling them from the history (a migration step).
void build(SQLite::Database& db);

// Creates the triggers when missing (they exist whenever the tables were built by this version).
void create_triggers(SQLite::Database& db);

// For inserting many rows at once: the insert trigger evaluates the grams of each row in SQL
// (about 0.5 ms a row), which an import of a whole archive cannot afford. Inside one transaction:
// suspend_insert_trigger(), the inserts, then add_rows() with the new rows, which leaves both
// tables as the trigger would have and puts the trigger back. False when there is no trigger to
// suspend (the tables are not built); then add_rows() must not be called.
bool suspend_insert_trigger(SQLite::Database& db);
struct NewRow {
  long long rowid;
  std::string work_id;
  std::string title;
};
void add_rows(SQLite::Database& db, const std::vector<NewRow>& rows);

}  // namespace nimbrel::history_grams
