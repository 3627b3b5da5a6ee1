#include <SQLiteCpp/SQLiteCpp.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

#include "store/history_grams.hpp"
#include "store/store.hpp"
#include "test_support.hpp"

namespace nimbrel {
namespace {

std::vector<std::string> dump(SQLite::Database& db, const std::string& sql) {
  std::vector<std::string> out;
  SQLite::Statement select(db, sql);
  while (select.executeStep()) out.push_back(select.getColumn(0).getString());
  return out;
}

// The import writes a batch without the per-row gram trigger and adds the batch's grams at once:
// the tables must end exactly as a rebuild from the rows makes them, also for a gram that turns
// common inside the batch, and the trigger must be back for the next writer.
TEST(StoreImportTest, BatchInsertLeavesTheGramTablesAsARebuildDoes) {
  testing::TempDir dir;
  const auto path = dir / "app.db";
  {
    Store store(path);
    store.add_history("123", "t", 0, "Cat", "x", Json::array(), 1);
    std::vector<Store::FoundWork> batch;
    batch.push_back({"123", 0, "x", {"x/123_p0.jpg"}, 1, 5});  // already there: kept as it is
    for (int i = 0; i < 2500; ++i)
      batch.push_back({std::to_string(5'000'000 + i), 0, "a", {"a/f.jpg"}, 2, 7});
    const auto added = store.import_history(batch);
    EXPECT_FALSE(added.front());
    EXPECT_EQ(std::count(added.begin(), added.end(), true), 2500);
    EXPECT_EQ(store.import_history(batch), std::vector<bool>(batch.size(), false));  // a second run
    store.add_history("777", "t", 0, "Dog", "y", Json::array(), 1);  // through the trigger again
    EXPECT_EQ(store.history_count(), 2502);
    EXPECT_EQ(store.get_history("123")->at("title"), "Cat");
    EXPECT_EQ(store.history(5, 0, "500249")["total"], 10);
  }
  SQLite::Database db(path.string(), SQLite::OPEN_READWRITE);
  const std::string grams = "SELECT gram || ':' || rows || ':' || dense FROM history_grams ORDER BY gram";
  const std::string listed = "SELECT gram || ':' || row FROM history_gram_rows ORDER BY gram, row";
  const auto kept_grams = dump(db, grams);
  const auto kept_rows = dump(db, listed);
  ASSERT_EQ(dump(db, "SELECT name FROM sqlite_master WHERE name = 'history_grams_insert'").size(), 1U);
  SQLite::Transaction rebuild(db);  // as the store runs it: one commit, not one per row
  history_grams::build(db);
  EXPECT_EQ(kept_grams, dump(db, grams));
  EXPECT_EQ(kept_rows, dump(db, listed));
}

}  // namespace
}  // namespace nimbrel
