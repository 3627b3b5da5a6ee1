// What the history recorded of each downloaded work's version (page count and upload date), read
// for many works at once and filled in where an older download left it unknown.
#include <SQLiteCpp/SQLiteCpp.h>

#include "core/values.hpp"
#include "store/sql.hpp"
#include "store/store.hpp"

namespace nimbrel {

std::unordered_map<std::string, Json> Store::history_versions(const std::vector<std::string>& ids) const {
  std::unordered_map<std::string, Json> out;
  if (ids.empty()) return out;
  read([&](SQLite::Database& db) {
    // One primary-key lookup per id: listings are pages of tens to a few thousand works, and the
    // newest row is the one a download compares with (as get_history).
    for (const auto& id : ids) {
      Json row = sql::query_one(db,
                                "SELECT page_count, upload_date FROM history WHERE work_id = ? "
                                "ORDER BY downloaded_at DESC, rowid DESC LIMIT 1",
                                {id});
      if (!row.is_null()) out.emplace(id, std::move(row));
    }
  });
  return out;
}

void Store::note_history_versions(const std::unordered_map<std::string, Json>& versions) {
  if (versions.empty()) return;
  write([&](SQLite::Database& db) {
    for (const auto& [id, version] : versions) {
      const Json pages = version.value("page_count", Json());
      const Json uploaded = version.value("upload_date", Json());
      sql::execute(db,
                   "UPDATE history SET page_count = COALESCE(page_count, ?), "
                   "upload_date = COALESCE(upload_date, ?) "
                   "WHERE work_id = ? AND (page_count IS NULL OR upload_date IS NULL)",
                   {pages, uploaded, id});
    }
  });
}

}  // namespace nimbrel
