/*
 * Exercises Store against a real SQLite file: each test gets a new database, writes through the
 * store's methods and reads back either through the store or through a second raw connection. The
 * raw connection shows what is really stored, which matters where the store's readers compute or
 * decode a value, and it plants states the store's methods would not write. Most task tests start
 * from make_task, which builds a task whose items have chosen statuses. Work that needs a restart
 * goes through reopen, which closes the old store before opening the same file again.
 */
#include "store/store.hpp"

#include <SQLiteCpp/SQLiteCpp.h>
#include <gtest/gtest.h>
#include <stdlib.h>

#include <algorithm>
#include <atomic>
#include <filesystem>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "core/errors.hpp"
#include "test_support.hpp"

namespace fs = std::filesystem;

namespace nimbrel {
namespace {

// Names come out in the object's own iteration order, so comparing the result with a list checks
// the order of the fields as well as their presence.
std::vector<std::string> keys_of(const Json& object) {
  std::vector<std::string> keys;
  for (const auto& [key, value] : object.items()) keys.push_back(key);
  return keys;
}

// A string value is taken bare and anything else as its JSON text, so the log's numeric id 2498
// becomes "2498" and can be compared like a task id.
std::vector<std::string> ids_of(const std::vector<Json>& records, const char* key = "id") {
  std::vector<std::string> ids;
  for (const auto& record : records)
    ids.push_back(record[key].is_string() ? record[key].get<std::string>() : record[key].dump());
  return ids;
}

// The id is written last and replaces one already in the given fields. With no other fields the
// result is the smallest work the tests pass to add_items.
Json work(const std::string& id, Json fields = Json::object()) {
  fields["id"] = id;
  return fields;
}

// Every test gets its own folder with the database one level down, so opening also has to create
// the data folder.
class StoreTest : public ::testing::Test {
 protected:
  void SetUp() override { store_ = std::make_unique<Store>(db_path()); }
  // Closes the database while its folder still exists; the folder goes only later, with the
  // fixture's members.
  void TearDown() override { store_.reset(); }

  fs::path db_path() const { return tmp_ / "data/app.db"; }
  Store& store() { return *store_; }

  // A new Store on the same file, as after a server restart.
  void reopen() {
    // The old store must be gone before the new one is built. Assigning the new one directly would
    // construct it first, with two stores open on the file for a moment.
    store_.reset();
    store_ = std::make_unique<Store>(db_path());
  }

  // A second, independent connection for looking under the store's records.
  SQLite::Database raw() const { return SQLite::Database(db_path(), SQLite::OPEN_READWRITE, 30'000); }

  // Item ids are the task id, a dash and the position, so task "t1" with two statuses gets "t1-0"
  // and "t1-1". Statuses are written as given, with no check, which lets tests use unknown ones
  // such as "odd". The task row comes first, then its items, then the item statuses, because
  // updates need rows to act on.
  void make_task(const std::string& id, const std::string& status,
                 const std::vector<std::string>& item_statuses = {}) {
    store().create_task(id, "task " + id, "manual");
    Json works = Json::array();
    for (std::size_t i = 0; i < item_statuses.size(); ++i)
      works.push_back(work(id + "-" + std::to_string(i)));
    store().add_items(id, works);
    for (std::size_t i = 0; i < item_statuses.size(); ++i) {
      store().update_item(id, id + "-" + std::to_string(i), {{"status", item_statuses[i]}});
    }
    store().update_task(id, {{"status", status}});
  }

  // Declared before store_ so that it is destroyed after it: members go in reverse order, and the
  // folder must outlive the open database.
  testing::TempDir tmp_;
  std::unique_ptr<Store> store_;
};

using StoreOpen = StoreTest;
using StoreTasks = StoreTest;
using StoreItems = StoreTest;
using StoreHistory = StoreTest;
using StoreSubscriptions = StoreTest;
using StoreLog = StoreTest;
using StoreStats = StoreTest;
using StoreConcurrency = StoreTest;

// --- opening ---

TEST_F(StoreOpen, CreatesSchemaInWalModeSeenByOtherConnections) {
  // WAL mode is recorded in the database file itself, so a connection that never asked for it
  // still reports "wal".
  auto db = raw();
  EXPECT_EQ(db.execAndGet("PRAGMA journal_mode").getString(), "wal");
  for (const char* name :
       {"tasks", "items", "history", "subscriptions", "applog", "meta", "idx_items_task", "idx_applog_ts"}) {
    EXPECT_EQ(
        db.execAndGet(std::string("SELECT COUNT(*) FROM sqlite_master WHERE name = '") + name + "'").getInt(),
        1)
        << name;
  }
  // Column defaults: rows written by other code paths with only the required columns.
  db.exec("INSERT INTO tasks (id, created_at) VALUES ('t', 1.5)");
  db.exec("INSERT INTO subscriptions (id, created_at) VALUES ('s', 2.5)");
  // The store reads a row written by the other connection, so the values below come from the
  // column defaults and not from create_task.
  Json task = *store().get_task("t");
  EXPECT_EQ(task["status"], "queued");
  EXPECT_EQ(task["options"], Json::object());
  EXPECT_EQ(task["error"], "");
  EXPECT_TRUE(task["started_at"].is_null());
  Json sub = *store().get_subscription("s");
  // The comparison is with a JSON boolean, which does not equal the number 1, so the reader has to
  // convert the stored flag.
  EXPECT_EQ(sub["enabled"], true);
  EXPECT_EQ(sub["interval_minutes"], 60);
  EXPECT_TRUE(sub["next_check"].is_null());
}

TEST_F(StoreOpen, ReopeningKeepsDataAndCloseIsFinal) {
  store().create_task("t1", "one", "manual");
  store().set_meta("k", "v");
  reopen();
  EXPECT_TRUE(store().get_task("t1").has_value());
  EXPECT_EQ(store().get_meta("k"), "v");

  // The second close must be harmless. TearDown then destroys a store that is already closed,
  // which has to work as well.
  store().close();
  store().close();
  // After closing, reads and writes both throw; the store does not quietly open the file again.
  EXPECT_ANY_THROW(store().get_task("t1"));
  EXPECT_ANY_THROW(store().log("after close"));
}

// --- tasks ---

TEST_F(StoreTasks, CreateReadsBackRecordWithOptionsAndLiveCounts) {
  Json task = store().create_task("t1", "名字", "manual", {{"naming", "{title}"}, {"tag", "猫"}});
  // The counts without a stored column of their own in this list, queued, running and cancelled,
  // follow the decoded options at the end.
  EXPECT_EQ(keys_of(task),
            (std::vector<std::string>{"id", "name", "source", "status", "created_at", "started_at",
                                      "finished_at", "total", "success", "failed", "skipped", "error",
                                      "options", "queued", "running", "cancelled"}));
  EXPECT_EQ(task["status"], "queued");
  EXPECT_TRUE(task["created_at"].is_number_float());
  EXPECT_EQ(task["options"]["tag"], "猫");
  // Stored as UTF-8 text, not \u escapes.
  EXPECT_EQ(raw().execAndGet("SELECT options_json FROM tasks").getString(),
            R"({"naming":"{title}","tag":"猫"})");

  // Leaving the options out gives an empty object, not null, so callers can look up keys without a
  // check first.
  EXPECT_EQ(store().create_task("t2", "", "manual")["options"], Json::object());
  EXPECT_FALSE(store().get_task("missing").has_value());
}

TEST_F(StoreTasks, ReadersSeeItemCountsNotStoredCounters) {
  // Six items, of which "odd" belongs to no known status: it is part of the total of 6, while the
  // named counts add up to only 5.
  make_task("t1", "running", {"success", "success", "success", "failed", "running", "odd"});
  // Puts wrong numbers in the stored counters. If a reader used them, the loop below would see 5,
  // 99 and 0 instead of 3, 6 and 1.
  store().update_task("t1", {{"success", 5}, {"total", 99}, {"failed", 0}});

  // The single read and the list must give the same counts, so both go through the same checks.
  for (const Json& task : {*store().get_task("t1"), store().list_tasks().front()}) {
    EXPECT_EQ(task["success"], 3);
    EXPECT_EQ(task["total"], 6);
    EXPECT_EQ(task["failed"], 1);
    EXPECT_EQ(task["running"], 1);
    EXPECT_EQ(task["queued"], 0);
  }
  // Shows that the update did reach the table, so the 3 seen above was counted from the items and
  // not left over from a lost write.
  EXPECT_EQ(raw().execAndGet("SELECT success FROM tasks").getInt(), 5);
}

TEST_F(StoreTasks, UpdateWritesOnlyListedFields) {
  Json before = store().create_task("t1", "one", "manual", {{"a", 1}});
  // None of these four fields may be changed by an update. They are skipped without an error, and
  // the whole record is compared to catch a side effect on another field.
  store().update_task("t1", {{"id", "other"}, {"created_at", 1.0}, {"options_json", "[]"}, {"source", "x"}});
  EXPECT_EQ(*store().get_task("t1"), before);

  store().update_task("t1",
                      {{"status", "running"}, {"started_at", 12.5}, {"error", "出错"}, {"name", "new"}});
  Json after = *store().get_task("t1");
  EXPECT_EQ(after["status"], "running");
  EXPECT_EQ(after["started_at"], 12.5);
  EXPECT_EQ(after["error"], "出错");
  EXPECT_EQ(after["name"], "new");
  EXPECT_EQ(after["options"], before["options"]);

  store().update_task("missing", {{"status", "running"}});  // not an error
}

TEST_F(StoreTasks, ListIsNewestFirstAndLimited) {
  // The four tasks are created back to back, so newest first has to hold even when their creation
  // times are very close.
  for (const char* id : {"a", "b", "c", "d"}) store().create_task(id, id, "manual");
  EXPECT_EQ(ids_of(store().list_tasks(3)), (std::vector<std::string>{"d", "c", "b"}));
  EXPECT_EQ(store().list_tasks().size(), 4u);
}

TEST_F(StoreTasks, DeleteRemovesTaskAndItems) {
  make_task("t1", "completed", {"success", "failed"});
  // A second task whose item must survive shows that the delete is limited to the given id.
  make_task("t2", "completed", {"success"});
  store().delete_task("t1");
  store().delete_task("missing");
  EXPECT_FALSE(store().get_task("t1").has_value());
  EXPECT_TRUE(store().get_items("t1").empty());
  EXPECT_EQ(store().get_items("t2").size(), 1u);
}

TEST_F(StoreTasks, ClearHonoursOnlyCompletedAndCancelled) {
  struct Case {
    std::vector<std::string> statuses;
    int removed;
    std::vector<std::string> left;  // newest first
  };
  // Only "completed" and "cancelled" have an effect; other names in the list are passed over. The
  // fourth case names four statuses but removes one task, the cancelled one. An empty list removes
  // nothing, rather than standing for every task.
  const Case cases[] = {
      {{"failed"}, 0, {"run", "int", "fail", "cancel", "done2", "done1"}},
      {{}, 0, {"run", "int", "fail", "cancel", "done2", "done1"}},
      {{"completed"}, 2, {"run", "int", "fail", "cancel"}},
      {{"cancelled", "failed", "interrupted", "running"}, 1, {"run", "int", "fail", "done2", "done1"}},
      {{"completed", "cancelled"}, 3, {"run", "int", "fail"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(::testing::PrintToString(c.statuses));
    // Empties the table from the previous case, since the same task ids are created again below.
    for (const auto& task : store().list_tasks()) store().delete_task(task["id"].get<std::string>());
    // The order of creation matters: the expected lists are this order reversed, from "run" back
    // to "done1".
    make_task("done1", "completed", {"success"});
    make_task("done2", "completed", {"success", "failed"});
    make_task("cancel", "cancelled", {"cancelled"});
    make_task("fail", "failed", {"failed"});
    make_task("int", "interrupted", {"failed"});
    make_task("run", "running", {"running"});

    EXPECT_EQ(store().clear_tasks(c.statuses), c.removed);
    EXPECT_EQ(ids_of(store().list_tasks()), c.left);
    // Counts items whose task is gone. The store's own readers ask by task id and would not reveal
    // such leftovers.
    EXPECT_EQ(
        raw().execAndGet("SELECT COUNT(*) FROM items WHERE task_id NOT IN (SELECT id FROM tasks)").getInt(),
        0);
  }
}

TEST_F(StoreTasks, RestartInterruptsUnfinishedTasksAndFailsTheirOpenItems) {
  const std::vector<std::string> items = {"queued", "running", "success", "failed", "skipped"};
  // Each task is named after its status, so the loops below can use one string as both the id and
  // the expected status.
  for (const char* status : {"running", "paused", "queued", "completed", "partial", "failed", "cancelled"}) {
    make_task(status, status, items);
  }
  reopen();
  // Three tasks are unfinished: running, paused and queued. The other four have the same mix of
  // items but must stay untouched, open items included.
  EXPECT_EQ(store().interrupt_running_tasks(), 3);

  for (const char* id : {"running", "paused", "queued"}) {
    SCOPED_TRACE(id);
    Json task = *store().get_task(id);
    EXPECT_EQ(task["status"], "interrupted");
    EXPECT_EQ(task["error"], "服务重启，任务已中断");
    EXPECT_TRUE(task["finished_at"].is_number_float());
    auto got = store().get_items(id);
    std::vector<std::string> statuses, errors;
    for (const auto& item : got) {
      statuses.push_back(item["status"].get<std::string>());
      errors.push_back(item["error"].get<std::string>());
    }
    // Only the queued and the running item turn into failed. The item that had already failed
    // keeps its empty error, so the interruption message marks just the items that were cut off.
    EXPECT_EQ(statuses, (std::vector<std::string>{"failed", "failed", "success", "failed", "skipped"}));
    EXPECT_EQ(errors, (std::vector<std::string>{"任务中断", "任务中断", "", "", ""}));
  }
  for (const char* id : {"completed", "partial", "failed", "cancelled"}) {
    SCOPED_TRACE(id);
    Json task = *store().get_task(id);
    EXPECT_EQ(task["status"], id);
    EXPECT_EQ(task["error"], "");
    EXPECT_TRUE(task["finished_at"].is_null());
    std::vector<std::string> statuses;
    for (const auto& item : store().get_items(id)) statuses.push_back(item["status"].get<std::string>());
    EXPECT_EQ(statuses, items);
  }
  // The tasks are now "interrupted", which does not count as unfinished, so a second call finds
  // nothing to change.
  EXPECT_EQ(store().interrupt_running_tasks(), 0);
}

// --- items ---

TEST_F(StoreItems, AddMapsWorksReplacesRepeatedIdsAndSetsStoredTotal) {
  store().create_task("t1", "", "manual");
  // The first and the last work have the same id, once as a number and once as text. Ids are
  // stored as text, so the last one replaces the first.
  Json works = {{{"id", 100},
                 {"title", "标题"},
                 {"type", 2},
                 {"kind", 1},
                 {"user_id", 7},
                 {"user_name", "画师"},
                 {"page_count", 3}},
                work("200", {{"kind", 1}}),
                work("300"),
                {{"id", "100"}, {"title", "again"}}};
  store().add_items("t1", works);

  auto items = store().get_items("t1");
  // Three rows remain from four works. "100" comes last because its row now has the position of
  // the later work, index 3 counted from zero.
  ASSERT_EQ(ids_of(items), (std::vector<std::string>{"200", "300", "100"}));
  EXPECT_EQ(keys_of(items[0]),
            (std::vector<std::string>{"task_id", "work_id", "idx", "title", "kind", "user_id", "user_name",
                                      "status", "path", "rel_dir", "error", "bytes", "page_count",
                                      "downloaded_pages", "skipped", "updated_at", "files", "id"}));
  // Without a "type" the work's "kind" is used, and without either the value is 0, as the next
  // line shows.
  EXPECT_EQ(items[0]["kind"], 1);
  EXPECT_EQ(items[1]["kind"], 0);
  EXPECT_EQ(items[2]["idx"], 3);
  EXPECT_EQ(items[2]["title"], "again");
  EXPECT_EQ(items[2]["files"], Json::array());
  EXPECT_EQ(items[2]["status"], "queued");

  // Adds to a task that already has items. Positions start again at 0 for this call, so "100" is
  // replaced once more and moves from idx 3 to idx 0.
  store().add_items("t1", Json::array({works[0]}));
  Json first = *store().get_item("t1", "100");
  EXPECT_EQ(first["kind"], 2);  // type wins over kind
  EXPECT_EQ(first["user_id"], "7");
  EXPECT_EQ(first["user_name"], "画师");
  EXPECT_EQ(first["page_count"], 3);
  EXPECT_EQ(first["idx"], 0);
  // The stored total counts the works given, not the rows left.
  EXPECT_EQ(raw().execAndGet("SELECT total FROM tasks").getInt(), 1);
  // The reader counts the rows, "200", "300" and "100", and so differs from the stored 1 checked
  // just before.
  EXPECT_EQ(store().get_task("t1")->at("total"), 3);

  // The valid work "400" stands before the one without an id, so its absence afterwards proves
  // that a failing call keeps none of its works.
  EXPECT_THROW(store().add_items("t1", Json::array({work("400"), {{"title", "no id"}}})), ValueError);
  EXPECT_FALSE(store().get_item("t1", "400").has_value());
}

TEST_F(StoreItems, UpdateWritesListedFieldsAndAlwaysAdvancesUpdatedAt) {
  make_task("t1", "running", {"queued"});
  // Sets the time back to zero through the raw connection, so that any later stamp is greater and
  // the check does not depend on the clock's resolution.
  raw().exec("UPDATE items SET updated_at = 0");
  // No field here is writable, and the caller's own updated_at is ignored too, yet the row still
  // gets a new time.
  store().update_item("t1", "t1-0", {{"bogus", 1}, {"work_id", "x"}, {"updated_at", 0}});
  Json item = *store().get_item("t1", "t1-0");
  EXPECT_GT(item["updated_at"].get<double>(), 0.0);
  EXPECT_EQ(item["status"], "queued");

  // "files" is a list that ends up in the files_json column, and the text "3" for kind must read
  // back as a number.
  store().update_item("t1", "t1-0",
                      {{"status", "success"},
                       {"files", {"a/1.png", "a/2.png"}},
                       {"kind", "3"},
                       {"bytes", 1234},
                       {"rel_dir", "a"}});
  item = *store().get_item("t1", "t1-0");
  EXPECT_EQ(item["status"], "success");
  EXPECT_EQ(item["files"], Json({"a/1.png", "a/2.png"}));
  EXPECT_EQ(item["kind"], 3);
  EXPECT_EQ(item["bytes"], 1234);

  // The column can also be given directly as JSON text. When both forms are present, as in the
  // next update, "files" wins.
  store().update_item("t1", "t1-0", {{"files_json", R"(["b.png"])"}});
  EXPECT_EQ(store().get_item("t1", "t1-0")->at("files"), Json({"b.png"}));
  store().update_item("t1", "t1-0", {{"files_json", R"(["ignored"])"}, {"files", {"c.png"}}});
  EXPECT_EQ(store().get_item("t1", "t1-0")->at("files"), Json({"c.png"}));

  EXPECT_FALSE(store().get_item("t1", "missing").has_value());
}

TEST_F(StoreItems, CountsAndPendingItems) {
  make_task("t1", "running",
            {"failed", "success", "queued", "skipped", "running", "cancelled", "odd", "queued"});
  // The named counts add up to 7 of 8, since "odd" is counted in the total alone. A task without
  // items gets zeros, not missing keys.
  EXPECT_EQ(store().item_counts("t1"), Json::parse(R"({"total": 8, "success": 1, "failed": 1, "skipped": 1,
                                                        "queued": 2, "running": 1, "cancelled": 1})"));
  EXPECT_EQ(store().item_counts("none")["total"], 0);

  auto pending = store().pending_items("t1");
  // Pending means queued or failed. The running item t1-4 and the cancelled t1-5 are left out, and
  // the rest keep their order in the task.
  EXPECT_EQ(ids_of(pending, "work_id"), (std::vector<std::string>{"t1-0", "t1-2", "t1-7"}));
  EXPECT_EQ(pending[0]["files_json"], "[]");  // raw rows
  EXPECT_FALSE(pending[0].contains("files"));
}

TEST_F(StoreItems, MalformedJsonColumnsDecodeToEmptyValues) {
  make_task("t1", "completed", {"success"});
  store().add_subscription({{"id", "s1"}});
  store().add_history("100", "t1", 0, "", "", {"x.png"}, 1);
  // Some of these texts are valid JSON of the wrong type. "[]" is wrong where an object is
  // expected and "{}" where a list is, so the type has to be checked after parsing, too.
  for (const char* text : {"[]", "{}", "broken{", "", "null", "\"text\"", "42"}) {
    SCOPED_TRACE(text);
    auto db = raw();
    // There is no WHERE clause because each of these tables holds a single row here.
    for (const char* sql : {"UPDATE tasks SET options_json = ?", "UPDATE subscriptions SET filters_json = ?",
                            "UPDATE subscriptions SET options_json = ?", "UPDATE items SET files_json = ?",
                            "UPDATE history SET files_json = ?"}) {
      SQLite::Statement statement(db, sql);
      statement.bind(1, text);
      statement.exec();
    }
    EXPECT_EQ(store().get_task("t1")->at("options"), Json::object());
    EXPECT_EQ(store().get_subscription("s1")->at("filters"), Json::object());
    EXPECT_EQ(store().get_subscription("s1")->at("options"), Json::object());
    EXPECT_EQ(store().get_item("t1", "t1-0")->at("files"), Json::array());
    EXPECT_EQ(store().get_history("100")->at("files"), Json::array());
  }
}

// --- history ---

TEST_F(StoreHistory, OneRowPerFolderAndDeleteByFolderOrWork) {
  store().add_history("100", "t1", 0, "work", "a", {"a/100.png"}, 10);
  store().add_history("100", "t2", 0, "work", "b", {"b/100.png"}, 20);
  store().add_history("100", "t3", 1, "work again", "b", {"b/100_p0.png"}, 30);  // replaces folder b
  store().add_history("200", "t1", 0, "other", "", {}, 5);

  // A row is identified by work and folder together: "100" in a, "100" in b and "200" in the empty
  // folder. The third call replaced a row instead of adding one.
  EXPECT_EQ(store().history_count(), 3);
  EXPECT_TRUE(store().is_downloaded("100"));
  EXPECT_FALSE(store().is_downloaded("999"));
  // With several folders for one work, the row added last is returned, here the replacement made
  // by t3.
  Json newest = *store().get_history("100");
  EXPECT_EQ(keys_of(newest),
            (std::vector<std::string>{"work_id", "task_id", "kind", "title", "rel_dir", "size",
                                      "downloaded_at", "page_count", "upload_date", "files"}));
  EXPECT_EQ(newest["rel_dir"], "b");
  EXPECT_EQ(newest["task_id"], "t3");
  EXPECT_EQ(newest["files"], Json({"b/100_p0.png"}));
  auto ids = store().history_ids();
  // Sorted because the order of the ids is not part of what is checked. "100" appears once
  // although it has two rows.
  std::sort(ids.begin(), ids.end());
  EXPECT_EQ(ids, (std::vector<std::string>{"100", "200"}));

  // With a folder, only that row goes and the work still counts as downloaded through folder b.
  // Without one, as further down, all remaining rows of the work go.
  EXPECT_EQ(store().delete_history("100", "a"), 1);
  EXPECT_TRUE(store().is_downloaded("100"));
  EXPECT_EQ(store().delete_history("100", "a"), 0);
  EXPECT_EQ(store().delete_history("100"), 1);
  EXPECT_FALSE(store().is_downloaded("100"));
  EXPECT_FALSE(store().get_history("100").has_value());
  EXPECT_EQ(store().clear_history(), 1);
  EXPECT_EQ(store().history_count(), 0);
}

TEST_F(StoreHistory, SearchIsLikeContainsOnIdOrTitleAndPages) {
  for (const auto& [id, title] : std::vector<std::pair<std::string, std::string>>{{"12", "plain"},
                                                                                  {"1a", "plain"},
                                                                                  {"21", "plain"},
                                                                                  {"300", "x1_y"},
                                                                                  {"400", "Cat ABC"},
                                                                                  {"500", "猫"}}) {
    store().add_history(id, "t", 0, title, "", {}, 0);
  }
  struct Case {
    std::string query;
    std::vector<std::string> ids;  // newest first
  };
  // "1_" finds "12" and "1a" by id and "300" by its title "x1_y". The query with quotes is matched
  // as plain text and finds nothing; pasted into the SQL it would change the condition.
  const Case cases[] = {
      {"1_", {"300", "1a", "12"}},  // "_" is any one character; "21" has nothing after its 1
      {"abc", {"400"}},             // ASCII letters ignore case
      {"猫", {"500"}},
      {"", {"500", "400", "300", "21", "1a", "12"}},
      {"x' OR '1'='1", {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.query);
    Json page = store().history(200, 0, c.query);
    EXPECT_EQ(keys_of(page), (std::vector<std::string>{"items", "total", "offset", "limit"}));
    EXPECT_EQ(ids_of(page["items"].get<std::vector<Json>>(), "work_id"), c.ids);
    EXPECT_EQ(page["total"], c.ids.size());
  }

  // Limit 1 and offset 1 take the second of the three matches 300, 1a, 12. The total still counts
  // all matches, so a caller can work out the number of pages.
  Json page = store().history(1, 1, "1_");
  EXPECT_EQ(ids_of(page["items"].get<std::vector<Json>>(), "work_id"), (std::vector<std::string>{"1a"}));
  EXPECT_EQ(page["total"], 3);
  EXPECT_EQ(page["offset"], 1);
  EXPECT_EQ(page["limit"], 1);
}

// --- subscriptions ---

TEST_F(StoreSubscriptions, AddFillsDefaultsAndUpdateKeepsIdentity) {
  Json sub = store().add_subscription({{"id", "s1"}, {"uid", 123}, {"filters", {{"tags", {"猫"}}}}});
  EXPECT_EQ(keys_of(sub),
            (std::vector<std::string>{"id", "name", "uid", "enabled", "interval_minutes", "last_check",
                                      "next_check", "path", "naming_rule", "created_at", "last_status",
                                      "last_error", "new_count", "filters", "options"}));
  // The uid was given as a number and is kept as text.
  EXPECT_EQ(sub["uid"], "123");
  EXPECT_EQ(sub["enabled"], true);
  EXPECT_EQ(sub["interval_minutes"], 60);
  EXPECT_TRUE(sub["last_check"].is_null());
  EXPECT_EQ(sub["filters"], Json({{"tags", {"猫"}}}));
  EXPECT_EQ(sub["options"], Json::object());
  EXPECT_EQ(sub["new_count"], 0);

  // An interval of 0 is treated like a missing one and becomes 60, while an explicit false for
  // enabled is kept and not replaced by the default.
  Json off = store().add_subscription(
      {{"id", "s2"}, {"enabled", false}, {"interval_minutes", 0}, {"next_check", 5.5}});
  EXPECT_EQ(off["enabled"], false);
  EXPECT_EQ(off["interval_minutes"], 60);
  EXPECT_EQ(off["next_check"], 5.5);
  EXPECT_THROW(store().add_subscription({{"name", "no id"}}), ValueError);

  // The id and creation time are ignored, the number 0 becomes false, and null filters read back
  // as an empty object.
  store().update_subscription("s1", {{"id", "zzz"},
                                     {"created_at", 1.0},
                                     {"enabled", 0},
                                     {"filters", nullptr},
                                     {"options", {{"format", "zip"}}},
                                     {"last_status", "error"},
                                     {"new_count", 4}});
  Json updated = *store().get_subscription("s1");
  EXPECT_EQ(updated["id"], "s1");
  EXPECT_EQ(updated["created_at"], sub["created_at"]);
  EXPECT_EQ(updated["enabled"], false);
  EXPECT_EQ(updated["filters"], Json::object());
  EXPECT_EQ(updated["options"], Json({{"format", "zip"}}));
  EXPECT_EQ(updated["last_status"], "error");
  EXPECT_EQ(updated["new_count"], 4);

  // Subscriptions are listed oldest first, the opposite of tasks.
  EXPECT_EQ(ids_of(store().list_subscriptions()), (std::vector<std::string>{"s1", "s2"}));
  store().delete_subscription("s1");
  EXPECT_FALSE(store().get_subscription("s1").has_value());
}

TEST_F(StoreSubscriptions, DueAreEnabledAndOverdueNeverCheckedFirst) {
  // A null next_check means the subscription was never checked. "off" has null as well, so only
  // its disabled flag, set below, can keep it out of the results.
  const std::pair<const char*, Json> subs[] = {{"late", 200.0},    {"never", nullptr}, {"early", 100.0},
                                               {"future", 1000.0}, {"at", 500.0},      {"off", nullptr}};
  for (const auto& [id, next] : subs) store().add_subscription({{"id", id}, {"next_check", next}});
  store().update_subscription("off", {{"enabled", false}});

  // The limit is inclusive: "at" is due at exactly 500. Null sorts first, then the times
  // ascending, which puts "early" before "late" despite the order of creation.
  EXPECT_EQ(ids_of(store().due_subscriptions(500.0)),
            (std::vector<std::string>{"never", "early", "late", "at"}));
  EXPECT_EQ(ids_of(store().due_subscriptions(0.0)), (std::vector<std::string>{"never"}));
  EXPECT_EQ(store().due_subscriptions().size(), 5u);  // now is past every time above
}

// --- application log ---

TEST_F(StoreLog, KeepsNewest2000AndReadersJumpToNewest) {
  for (int i = 1; i <= 2500; ++i) store().log("entry " + std::to_string(i), i % 2 ? "info" : "warn");
  auto db = raw();
  // 2500 entries less the 2000 that are kept leaves ids 501 to 2500.
  EXPECT_EQ(db.execAndGet("SELECT MIN(id) FROM applog").getInt(), 501);
  EXPECT_EQ(db.execAndGet("SELECT MAX(id) FROM applog").getInt(), 2500);
  EXPECT_EQ(db.execAndGet("SELECT COUNT(*) FROM applog").getInt(), 2000);

  // The second argument is the last id the reader has seen. More than 300 entries follow 0, so the
  // newest 300 are returned, 2201 to 2500, still in ascending order.
  auto logs = store().recent_logs(300, 0);
  ASSERT_EQ(logs.size(), 300u);
  EXPECT_EQ(logs.front()["id"], 2201);
  EXPECT_EQ(logs.back()["id"], 2500);
  EXPECT_EQ(keys_of(logs.back()), (std::vector<std::string>{"id", "ts", "level", "message"}));
  EXPECT_EQ(logs.back()["message"], "entry 2500");
  EXPECT_EQ(logs.back()["level"], "warn");

  EXPECT_TRUE(store().recent_logs(300, 2500).empty());
  auto tail = store().recent_logs(300, 2497);
  EXPECT_EQ(ids_of(tail), (std::vector<std::string>{"2498", "2499", "2500"}));

  // Ids are never reused, even after the oldest rows were trimmed away.
  store().log("next");
  EXPECT_EQ(store().recent_logs(1).front()["id"], 2501);
  EXPECT_EQ(store().recent_logs(1).front()["level"], "info");
}

// --- statistics and meta ---

TEST_F(StoreStats, CountsTasksItemsOfRecentTasksHistoryAndSubscriptions) {
  EXPECT_EQ(store().stats(), Json::parse(R"({"tasks": {}, "items": {}, "history": 0, "bytes": 0,
                                              "subscriptions": 0})"));
  make_task("old", "failed", {"failed", "failed"});
  // Moves this task behind the 30 created next. It is still counted under "tasks", but its two
  // failed items fall outside the recent tasks whose items are counted.
  raw().exec("UPDATE tasks SET created_at = 1 WHERE id = 'old'");
  for (int i = 0; i < 30; ++i)
    make_task("t" + std::to_string(i), i < 10 ? "completed" : "partial", {"success"});
  store().add_history("1", "t0", 0, "", "", {}, 1000);
  store().add_history("2", "t0", 0, "", "", {}, 234);
  store().add_subscription({{"id", "s"}});

  Json stats = store().stats();
  EXPECT_EQ(stats["tasks"], Json({{"completed", 10}, {"failed", 1}, {"partial", 20}}));
  EXPECT_EQ(stats["items"], Json({{"success", 30}}));  // the 31st newest task is left out
  EXPECT_EQ(stats["history"], 2);
  EXPECT_EQ(stats["bytes"], 1234);
  EXPECT_EQ(stats["subscriptions"], 1);
}

TEST_F(StoreStats, MetaStoresTextForms) {
  EXPECT_EQ(store().get_meta("missing"), "");
  EXPECT_EQ(store().get_meta("missing", "fallback"), "fallback");
  // A number is kept as its text, and a string without JSON quotes. Setting a key again replaces
  // its value.
  store().set_meta("n", 5);
  store().set_meta("s", "值");
  store().set_meta("s", "值2");
  EXPECT_EQ(store().get_meta("n"), "5");
  EXPECT_EQ(store().get_meta("s"), "值2");
}

// --- concurrency ---

TEST_F(StoreConcurrency, ThreadsShareTheConnectionSafely) {
  constexpr int kThreads = 8;
  constexpr int kItems = 40;
  // Every task gets the same work ids "0" to "39", so the per-task counts at the end also show
  // that an update touches only its own task.
  for (int t = 0; t < kThreads; ++t) {
    Json works = Json::array();
    for (int i = 0; i < kItems; ++i) works.push_back(work(std::to_string(i)));
    store().create_task("t" + std::to_string(t), "", "manual");
    store().add_items("t" + std::to_string(t), works);
  }
  std::atomic<int> failures{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    // The loop variable is captured by value, because the loop changes it while the thread may not
    // have read it yet.
    threads.emplace_back([&, t] {
      const std::string task = "t" + std::to_string(t);
      // An exception leaving a thread's function would end the whole process, so it is counted
      // here and checked after the join.
      try {
        for (int i = 0; i < kItems; ++i) {
          // Every fourth item, starting with 0, fails: 10 of 40, leaving 30 successes.
          store().update_item(task, std::to_string(i), {{"status", i % 4 ? "success" : "failed"}});
          store().log(task + " item " + std::to_string(i));
          store().add_history(task + "-" + std::to_string(i), task, 0, "", "", {}, 1);
          store().list_tasks(10);
          store().recent_logs(50);
        }
      } catch (...) {
        ++failures;
      }
    });
  }
  // All threads must be finished before the counts are read, and a thread object destroyed without
  // a join would terminate the program.
  for (auto& thread : threads) thread.join();

  EXPECT_EQ(failures.load(), 0);
  EXPECT_EQ(store().history_count(), kThreads * kItems);
  // 8 threads with 40 entries each make 320, well below the 2000 the log keeps, so a lower count
  // would mean a lost write and not trimming.
  EXPECT_EQ(raw().execAndGet("SELECT COUNT(*) FROM applog").getInt(), kThreads * kItems);
  for (const auto& task : store().list_tasks()) {
    EXPECT_EQ(task["success"], kItems * 3 / 4);
    EXPECT_EQ(task["failed"], kItems / 4);
  }
}

}  // namespace
}  // namespace nimbrel
