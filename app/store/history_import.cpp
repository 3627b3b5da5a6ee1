// Entries of an existing archive brought into the history, a batch at a time.
#include <SQLiteCpp/SQLiteCpp.h>

#include "store/history_grams.hpp"
#include "store/records.hpp"
#include "store/store.hpp"

namespace nimbrel {

std::vector<bool> Store::known_history(const std::vector<FoundWork>& works) const {
  std::vector<bool> known;
  known.reserve(works.size());
  read([&](SQLite::Database& db) {
    SQLite::Statement exists(db, "SELECT 1 FROM history WHERE work_id = ? AND rel_dir = ?");
    for (const auto& work : works) {
      exists.bind(1, work.work_id);
      exists.bind(2, work.rel_dir);
      known.push_back(exists.executeStep());
      exists.reset();
    }
  });
  return known;
}

std::vector<bool> Store::import_history(const std::vector<FoundWork>& works) {
  std::vector<bool> added;
  added.reserve(works.size());
  write([&](SQLite::Database& db) {
    // Asked first rather than read from the insert's change count, which the history's triggers
    // leave unreliable for an ignored row.
    SQLite::Statement exists(db, "SELECT 1 FROM history WHERE work_id = ? AND rel_dir = ?");
    SQLite::Statement insert(
        db,
        "INSERT OR IGNORE INTO history (work_id, task_id, kind, title, rel_dir, files_json, "
        "size, downloaded_at) VALUES (?, 'import', ?, '', ?, ?, ?, ?)");
    // The grams of the batch are added in one step after its rows (see history_grams.hpp).
    const bool grams = history_grams::suspend_insert_trigger(db);
    std::vector<history_grams::NewRow> new_rows;
    for (const auto& work : works) {
      exists.bind(1, work.work_id);
      exists.bind(2, work.rel_dir);
      const bool known = exists.executeStep();
      exists.reset();
      added.push_back(!known);
      if (known) continue;
      Json files = Json::array();
      for (const auto& file : work.files) files.push_back(file);
      insert.bind(1, work.work_id);
      insert.bind(2, static_cast<int64_t>(work.kind));
      insert.bind(3, work.rel_dir);
      insert.bind(4, records::encode_array(files));
      insert.bind(5, static_cast<int64_t>(work.size));
      insert.bind(6, work.modified);
      insert.exec();
      insert.reset();
      new_rows.push_back({db.getLastInsertRowid(), work.work_id, ""});
    }
    if (grams) history_grams::add_rows(db, new_rows);
  });
  return added;
}

}  // namespace nimbrel
