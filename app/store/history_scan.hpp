#pragma once
// The searches no index narrows (wildcards between pieces that are each common, or nothing but
// wildcards) must test every row. SQLite reads a text column at about 100 ns a row, so on a
// million rows such a search cost 200 ms or more however simple the test. This is a copy of
// what the search reads, the ASCII-lower-cased work ids and titles in page order, held in memory
// and matched there at memory speed with exactly LIKE's rule. It is made on the first search that
// needs it and made again when the searched texts or their order have changed since
// (history_scan_version, store/derived.cpp).
#include <cstdint>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace SQLite {
class Database;
}

namespace nimbrel {

// Whether `text` matches the LIKE pattern "%" + `query` + "%", both already ASCII-lower-cased,
// with SQLite's rules: "%" and "_" are wildcards, "_" is one character (a byte from 0xC0 up with
// the continuation bytes after it). Both must be valid UTF-8 without NUL (where LIKE stops).
bool like_contains(std::string_view text, std::string_view query);
// LIKE reads U+FFFE and U+FFFF as U+FFFD: the copy's texts and the queries it is matched with
// spell all three as U+FFFD, so that comparing bytes stays exact.
void merge_replacement_characters(std::string& text);

class HistoryScan {
 public:
  // Counts the rows whose work id or title matches `query` (as in like_contains, before folding)
  // and keeps the rowids of page positions [offset, offset + limit) (a negative limit: all from
  // offset). nullopt when the copy cannot answer exactly (a write in progress on `db`, a query
  // that is not UTF-8 or longer than SQLite takes, a row that is not UTF-8): the caller scans.
  std::optional<long long> search(SQLite::Database& db, std::string_view query, long long offset,
                                  long long limit, std::vector<long long>& page);

 private:
  bool refresh(SQLite::Database& db);

  std::mutex mutex_;
  std::string version_;  // of the history the copy was made from; empty before the first
  bool usable_ = false;
  std::string text_;  // every row's folded work id, then its title
  struct Row {
    std::int64_t rowid;
    std::uint32_t work_id_at;  // in text_; the title follows, up to the next row's work id
    std::uint32_t title_at;
  };
  std::vector<Row> rows_;  // newest first, in page order
};

}  // namespace nimbrel
