#include "store/history_scan.hpp"

#include <SQLiteCpp/SQLiteCpp.h>
#include <sqlite3.h>

#include <limits>

#include "core/text.hpp"
#include "store/derived.hpp"

namespace nimbrel {
namespace {

// SQLite refuses longer LIKE patterns (SQLITE_MAX_LIKE_PATTERN_LENGTH); its error stays its own.
constexpr std::size_t kMaxPattern = 50000;

std::size_t next_character(std::string_view text, std::size_t i) {
  if (static_cast<unsigned char>(text[i++]) >= 0xC0) {
    while (i < text.size() && (static_cast<unsigned char>(text[i]) & 0xC0) == 0x80) ++i;
  }
  return i;
}

// Whether `segment` (literal bytes and "_", no "%") matches `text` from `at`; where it ends.
bool segment_at(std::string_view text, std::size_t at, std::string_view segment, std::size_t& end) {
  std::size_t i = at;
  std::size_t k = 0;
  while (k < segment.size()) {
    if (segment[k] == '_') {
      if (i >= text.size()) return false;
      i = next_character(text, i);
      ++k;
      continue;
    }
    const std::size_t run_end = std::min(segment.find('_', k), segment.size());
    const std::string_view run = segment.substr(k, run_end - k);
    if (text.substr(i, run.size()) != run) return false;
    i += run.size();
    k = run_end;
  }
  end = i;
  return true;
}

// The longest piece of a folded query between its wildcards.
std::string_view longest_run(std::string_view query) {
  std::string_view longest;
  std::size_t start = 0;
  while (start <= query.size()) {
    const std::size_t stop = std::min(query.find_first_of("%_", start), query.size());
    if (stop - start > longest.size()) longest = query.substr(start, stop - start);
    start = stop + 1;
  }
  return longest;
}

}  // namespace

void merge_replacement_characters(std::string& text) {
  for (std::size_t at = text.find("\xEF\xBF"); at != std::string::npos; at = text.find("\xEF\xBF", at + 1)) {
    if (at + 2 < text.size() && (text[at + 2] == '\xBE' || text[at + 2] == '\xBF')) text[at + 2] = '\xBD';
  }
}

bool like_contains(std::string_view text, std::string_view query) {
  // "%" + query + "%": each piece between the query's "%" in turn, each as early as it occurs;
  // the earliest end of a piece leaves the most room for the next, so this finds a match when
  // there is one.
  std::size_t from = 0;
  std::size_t start = 0;
  while (start <= query.size()) {
    const std::size_t stop = std::min(query.find('%', start), query.size());
    const std::string_view segment = query.substr(start, stop - start);
    start = stop + 1;
    if (segment.empty()) continue;
    // Where a literal piece begins, only the places that piece occurs are tried.
    const std::size_t lead = segment.find('_');
    const std::string_view first_run = segment.substr(0, lead);
    bool found = false;
    for (std::size_t at = from; at <= text.size();) {
      if (!first_run.empty()) {
        at = text.find(first_run, at);
        if (at == std::string_view::npos) return false;
      }
      std::size_t end = 0;
      if (segment_at(text, at, segment, end)) {
        from = end;
        found = true;
        break;
      }
      if (at == text.size()) break;
      at = next_character(text, at);
    }
    if (!found) return false;
  }
  return true;
}

bool HistoryScan::refresh(SQLite::Database& db) {
  const std::string version =
      db.execAndGet("SELECT epoch || ':' || version FROM history_scan_version WHERE id = 1").getString();
  if (version == version_) return usable_;
  // Room for the rows at once: a million appends must not also copy the copy as it grows.
  const auto row_count =
      static_cast<std::size_t>(db.execAndGet("SELECT row_count FROM history_totals WHERE id = 1").getInt64());
  const std::size_t text_size = text_.empty() ? row_count * 24 : text_.size() + text_.size() / 8;
  text_ = {};
  rows_ = {};
  text_.reserve(text_size);
  rows_.reserve(row_count);
  usable_ = false;
  version_ = version;
  SQLite::Statement rows(db, std::string("SELECT rowid, work_id, title FROM history INDEXED BY ") +
                                 derived::kRecentIndex +
                                 " ORDER BY downloaded_at DESC, work_id DESC, title DESC, rowid DESC");
  auto append = [this, &rows](int column) {
    const SQLite::Column field = rows.getColumn(column);
    const char* bytes = field.getText();  // before getBytes(): the length of the text form
    std::string_view value(bytes, static_cast<std::size_t>(field.getBytes()));
    value = value.substr(0, value.find('\0'));  // LIKE reads text up to a NUL
    if (!text::is_valid_utf8(value) ||
        text_.size() + value.size() > std::numeric_limits<std::uint32_t>::max())
      return false;
    text_ += value;
    return true;
  };
  while (rows.executeStep()) {
    const auto at = static_cast<std::uint32_t>(text_.size());
    const bool work_id_taken = append(1);
    const auto title_at = static_cast<std::uint32_t>(text_.size());
    if (!work_id_taken || !append(2)) {
      text_ = {};
      rows_ = {};
      return false;
    }
    rows_.push_back({rows.getColumn(0).getInt64(), at, title_at});
  }
  // One fitted copy, folded as SQLite's lower() folds (ASCII only).
  text_ = text::ascii_lower(text_);
  merge_replacement_characters(text_);
  rows_.shrink_to_fit();
  usable_ = true;
  return true;
}

std::optional<long long> HistoryScan::search(SQLite::Database& db, std::string_view query, long long offset,
                                             long long limit, std::vector<long long>& page) {
  // Inside a write the history may hold rows that a rollback takes back under the same version.
  if (sqlite3_txn_state(db.getHandle(), "main") == SQLITE_TXN_WRITE) return std::nullopt;
  if (query.size() + 2 > kMaxPattern || !text::is_valid_utf8(query)) return std::nullopt;
  // LIKE reads the pattern up to a NUL, as the copy holds the text.
  std::string folded = text::ascii_lower(query.substr(0, query.find('\0')));
  merge_replacement_characters(folded);
  std::lock_guard lock(mutex_);
  if (!refresh(db)) return std::nullopt;
  const std::string_view all = text_;
  auto row_end = [&](std::size_t i) { return i + 1 < rows_.size() ? rows_[i + 1].work_id_at : text_.size(); };
  long long seen = 0;
  auto test = [&](std::size_t i) {
    const Row& row = rows_[i];
    if (!like_contains(all.substr(row.work_id_at, row.title_at - row.work_id_at), folded) &&
        !like_contains(all.substr(row.title_at, row_end(i) - row.title_at), folded)) {
      return;
    }
    if (seen >= offset && (limit < 0 || seen < offset + limit)) page.push_back(row.rowid);
    ++seen;
  };
  const std::string_view needle = longest_run(folded);
  if (needle.empty()) {
    for (std::size_t i = 0; i < rows_.size(); ++i) test(i);
    return seen;
  }
  // Every matching row holds the query's longest literal piece: the copy is searched for it in one
  // pass, and only the rows where it occurs are tested (a piece that spans two rows' texts only
  // makes a row tested in vain).
  std::size_t i = 0;
  for (std::size_t from = 0; i < rows_.size();) {
    const std::size_t hit = all.find(needle, from);
    if (hit == std::string_view::npos) break;
    while (i + 1 < rows_.size() && rows_[i + 1].work_id_at <= hit) ++i;
    test(i);
    from = row_end(i);
    ++i;
  }
  return seen;
}

}  // namespace nimbrel
