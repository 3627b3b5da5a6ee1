// The store's derived structures (store/derived.hpp) and the history search over them
// (store/history_search.hpp): built when an older app.db opens, kept true by triggers for every
// writer, and never changing what a search or a page holds.
#include <SQLiteCpp/SQLiteCpp.h>
#include <gtest/gtest.h>

#include <memory>
#include <random>
#include <set>
#include <string>
#include <vector>

#include "store/history_scan.hpp"
#include "store/history_search.hpp"
#include "store/schema.hpp"
#include "store/store.hpp"
#include "test_support.hpp"

namespace fs = std::filesystem;

namespace nimbrel {
namespace {

using history_search::trigram_query;

TEST(HistorySearchQueries, OuterPercentsAddNothingToThePattern) {
  // A search wraps its query in percents anyway, so those at the ends are redundant. Inner ones
  // still separate two pieces, and an underscore at the end stays because it demands a character.
  EXPECT_EQ(history_search::without_outer_percents("%%猫%"), "猫");
  EXPECT_EQ(history_search::without_outer_percents("a%b"), "a%b");
  EXPECT_EQ(history_search::without_outer_percents("_%_"), "_%_");
  EXPECT_EQ(history_search::without_outer_percents("%%"), "");
}

// The in-memory copy's matcher against SQLite's own LIKE, on texts and patterns from a small
// alphabet: characters of one to four bytes, the wildcards, and the three spellings that LIKE
// reads as one character (U+FFFD, U+FFFE, U+FFFF).
TEST(HistoryScanMatcher, AgreesWithLike) {
  static const std::vector<std::string> kPieces = {"a",
                                                   "b",
                                                   "ab",
                                                   "_",
                                                   "%",
                                                   "\xc3\xa4",
                                                   "\xe7\x8c\xab",
                                                   "\xf0\x9f\x90\x88",
                                                   "\xef\xbf\xbd",
                                                   "\xef\xbf\xbe",
                                                   "\xef\xbf\xbf",
                                                   " "};
  // The fixed seed gives the same texts and queries on every run, so a failure can be repeated.
  std::mt19937 rng(5);
  auto random_text = [&](int max_pieces) {
    std::string out;
    // The piece count runs from 0 to max_pieces inclusive, so empty texts and empty queries are
    // tried too.
    for (int n = static_cast<int>(rng() % (max_pieces + 1)); n > 0; --n)
      out += kPieces[rng() % kPieces.size()];
    return out;
  };
  SQLite::Database db(":memory:", SQLite::OPEN_READWRITE);
  SQLite::Statement like(db, "SELECT ?1 LIKE ?2");
  int matches = 0;
  for (int i = 0; i < 20000; ++i) {
    std::string text = random_text(8);
    std::string query = random_text(4);
    like.bind(1, text);
    like.bind(2, "%" + query + "%");
    ASSERT_TRUE(like.executeStep());
    const bool expected = like.getColumn(0).getInt() != 0;
    like.reset();
    SCOPED_TRACE("text '" + text + "' query '" + query + "'");
    // Merging comes after LIKE has judged the original spellings and after the trace has recorded
    // them. like_contains needs both sides merged, or two spellings that LIKE takes for the same
    // character would differ here.
    merge_replacement_characters(text);
    merge_replacement_characters(query);
    ASSERT_EQ(like_contains(text, query), expected);
    matches += expected;
  }
  EXPECT_GT(matches, 2000);  // the alphabet makes both answers common
}

TEST(HistorySearchTrigrams, LiteralRunsOfThreeCharactersOrMore) {
  EXPECT_EQ(trigram_query("ab"), std::nullopt);
  // The wildcards cut this into three runs of one character each. No run holds a trigram, so there
  // is nothing to ask the index for.
  EXPECT_EQ(trigram_query("a%b_c"), std::nullopt);
  EXPECT_EQ(trigram_query("猫"), std::nullopt);
  EXPECT_EQ(trigram_query("abc"), "\"abc\"");
  EXPECT_EQ(trigram_query("ABc"), "\"abc\"");  // the index holds ASCII-lower-cased text
  EXPECT_EQ(trigram_query("abcd"), "\"abc\" AND \"bcd\"");
  // Only the middle run is long enough: ab and fg have two characters each and are left for LIKE's
  // own rules to check.
  EXPECT_EQ(trigram_query("ab%cde_fg"), "\"cde\"");
  EXPECT_EQ(trigram_query("初音ミク"), "\"初音ミ\" AND \"音ミク\"");
  // The three windows of aaaaa are all the same trigram, which is asked for once.
  EXPECT_EQ(trigram_query("aaaaa"), "\"aaa\"");
  // A double quote inside a quoted term is written twice, so the windows a"b and "bc stay plain
  // text in the full-text query.
  EXPECT_EQ(trigram_query("a\"bc"), "\"a\"\"b\" AND \"\"\"bc\"");
  // Twelve characters give ten windows. The OR of the input ends up lower-cased inside quoted
  // terms, so it is searched for as text and does not act as an operator.
  EXPECT_EQ(trigram_query("x' OR '1'='1"),
            "\"x' \" AND \"' o\" AND \" or\" AND \"or \" AND \"r '\" AND \" '1\" AND "
            "\"'1'\" AND \"1'=\" AND \"'='\" AND \"='1\"");
  // Long queries ask for a bounded number of trigrams: any subset still narrows correctly.
  const std::string many = *trigram_query("abcdefghijklmnopqrstuvwxyz");
  // The alphabet would give 24 trigrams. Each one asked for brings exactly two quotes, since the
  // query contains none itself, so counting quotes counts trigrams.
  EXPECT_EQ(std::count(many.begin(), many.end(), '"'), 2 * static_cast<long>(history_search::kMaxTrigrams));
}

// An app.db as an older version leaves it: the documented tables only.
class OldArchive : public ::testing::Test {
 protected:
  fs::path path() const { return tmp_ / "app.db"; }
  // Every call opens a separate connection, which stands for another program using the same file.
  // The 30-second busy timeout makes it wait for a lock held by an open Store instead of failing
  // at once.
  SQLite::Database raw() const {
    return SQLite::Database(path(), SQLite::OPEN_READWRITE | SQLite::OPEN_CREATE, 30'000);
  }

  void SetUp() override {
    auto db = raw();
    db.exec(std::string(schema::kCreate));
  }

  // Rows with titles from a small alphabet, so that random queries match some of them: mixed-case
  // ASCII, letters whose case only the index folds, CJK, blanks and the wildcard characters.
  void fill_randomly(int rows, unsigned seed) {
    static const std::vector<std::string> kPieces = {"a",  "A",  "b", "B", "c",  "C",  "x",  "_",
                                                     "%",  " ",  "Ä", "ä", "ß",  "Ｓ", "ｓ", "猫",
                                                     "初", "音", "1", "2", "\\", "'"};
    std::mt19937 rng(seed);
    auto db = raw();
    SQLite::Transaction transaction(db);
    SQLite::Statement insert(db,
                             "INSERT INTO history (work_id, task_id, kind, title, rel_dir, files_json, size, "
                             "downloaded_at) VALUES (?, 't', 0, ?, ?, '[]', ?, ?)");
    for (int i = 0; i < rows; ++i) {
      std::string title;
      // Titles have 0 to 8 pieces, so empty ones occur as well.
      const int length = static_cast<int>(rng() % 9);
      for (int k = 0; k < length; ++k) title += kPieces[rng() % kPieces.size()];
      // Ids come from a range twice as large as the row count, so some repeat. With the same
      // rel_dir the row is skipped, so the table may end up with fewer than the requested rows;
      // tests have to count what is there.
      insert.bind(1, std::to_string(100 + rng() % (rows * 2)));
      insert.bind(2, title);
      insert.bind(3, std::string(rng() % 4 == 0 ? "b" : "a"));
      insert.bind(4, static_cast<int64_t>(rng() % 1000));
      // The integer division needs at least 2 rows, since with 1 the modulus would be zero.
      insert.bind(5, static_cast<double>(rng() % (rows / 2)));  // many equal times: ties must order alike
      try {
        // A refused insert leaves the transaction open with its earlier rows intact. The reset
        // after the catch readies the statement for the next bind; its result is ignored because
        // it would report the same refusal again.
        insert.exec();
      } catch (const SQLite::Exception&) {
        // a repeated (work_id, rel_dir): the documented key refuses it; skip the row
      }
      (void)insert.tryReset();
    }
    transaction.commit();
  }

  // The documented meaning of a search, straight from the table.
  std::vector<std::string> plain_like(const std::string& query) const {
    auto db = raw();
    // The closing rowid makes this a total order, so pages can be compared element by element even
    // when times, ids and titles are equal.
    SQLite::Statement select(
        db,
        "SELECT work_id || '/' || rel_dir FROM history WHERE work_id LIKE ?1 OR title LIKE ?1 "
        "ORDER BY downloaded_at DESC, work_id DESC, title DESC, rowid DESC");
    // An empty query becomes %%, which matches every row; the paging test uses that to get the
    // whole table in order.
    select.bind(1, "%" + query + "%");
    std::vector<std::string> keys;
    while (select.executeStep()) keys.push_back(select.getColumn(0).getString());
    return keys;
  }

  // Builds the same work_id/rel_dir strings as plain_like, so the two lists compare directly.
  static std::vector<std::string> keys(const Json& page) {
    std::vector<std::string> out;
    for (const auto& entry : page["items"])
      out.push_back(entry["work_id"].get<std::string>() + "/" + entry["rel_dir"].get<std::string>());
    return out;
  }

  testing::TempDir tmp_;
};

TEST_F(OldArchive, OpeningBuildsCountersAndSearchesFindExactlyWhatLikeFinds) {
  fill_randomly(4000, 7);
  auto db = raw();
  // Both figures are taken by plain SQL before the Store opens, so they do not depend on the
  // counters it builds.
  const long long rows = db.execAndGet("SELECT COUNT(*) FROM history").getInt64();
  const long long bytes = db.execAndGet("SELECT SUM(size) FROM history").getInt64();
  Store store(path());
  EXPECT_EQ(store.history_count(), rows);
  EXPECT_EQ(store.stats()["bytes"], bytes);

  // LIKE ignores case for ASCII letters only: abc and ABC must find the same rows, while äää and
  // ÄÄÄ must not be treated as equal. Others, such as a_c and ab%c_, have no literal run of three
  // characters to look up.
  std::vector<std::string> queries = {"abc",    "ABC",  "aBc", "äää",   "ÄÄÄ", "ＳＳＳ", "ｓｓｓ", "ßßß",
                                      "猫猫猫", "初音", "a_c", "a%c",   "%",   "_",      "___",    "a b",
                                      "1 2",    "\\",   "'",   "ab%c_", "12",  "nothing"};
  // Pieces of stored titles with random case changes and wildcards: the queries that match.
  std::mt19937 rng(11);
  // Three characters are at least three bytes, which keeps the modulus title.size() - 2 below from
  // reaching zero.
  SQLite::Statement titles(db, "SELECT title FROM history WHERE length(title) >= 3 ORDER BY rowid LIMIT 200");
  while (titles.executeStep()) {
    std::string title = titles.getColumn(0).getString();
    // Takes 3 bytes up to the whole title; a title of 5 bytes gives 3, 4 or 5. The cut counts
    // bytes and may split a character, but both searches receive the same bytes.
    std::string query = title.substr(0, 3 + rng() % (title.size() - 2));
    for (char& c : query) {
      if (rng() % 3 == 0 && c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
      // Only ASCII bytes turn into wildcards, so the bytes of longer characters are not
      // overwritten.
      if (rng() % 9 == 0 && (c & 0x80) == 0) c = rng() % 2 ? '_' : '%';
    }
    queries.push_back(query);
  }
  for (const auto& query : queries) {
    SCOPED_TRACE(query);
    const auto expected = plain_like(query);
    // The limit exceeds the number of rows, so one page holds the full result and its order can be
    // checked as a whole.
    Json page = store.history(100000, 0, query);
    EXPECT_EQ(page["total"], expected.size());
    EXPECT_EQ(keys(page), expected);
  }
  // Windows of a search.
  const auto expected = plain_like("a");
  // Stops the test here on too few matches, because the offset and the iterators below step back
  // five from the end.
  ASSERT_GT(expected.size(), 100u);
  // Ten rows are asked for where five remain: with 120 matches the offset is 115, and the page
  // must end with the last match.
  Json page = store.history(10, static_cast<long long>(expected.size()) - 5, "a");
  EXPECT_EQ(keys(page), std::vector<std::string>(expected.end() - 5, expected.end()));
}

// Searches of one or two characters and common words take the gram index and the walk; their
// totals, rows and order stay LIKE's while pieces become common through the triggers, and after
// deletions make a common piece rare again.
TEST_F(OldArchive, ShortAndCommonQueriesFindWhatLikeFindsThroughEveryChange) {
  fill_randomly(2000, 13);
  {
    auto db = raw();
    SQLite::Transaction transaction(db);
    for (int i = 0; i < 2100; ++i) {  // past kDenseRows before the store ever opens
      // These rows cannot collide with the random ones, whose ids stop at 4099 and whose rel_dir
      // is a or b. Taking i modulo 300 gives seven rows the same time, so their order is decided
      // by work_id.
      db.exec("INSERT INTO history (work_id, title, rel_dir, downloaded_at) VALUES ('" +
              std::to_string(500000 + i) + "', '猫 Common " + std::to_string(i % 37) + "', 'c', " +
              std::to_string(i % 300) + ")");
    }
    transaction.commit();
  }
  Store store(path());
  // The fox character is in no title at the first check, in 2100 at the second and in 200 at the
  // third, so the same queries meet it absent, common and rare.
  const std::vector<std::string> queries = {
      "猫", "猫 ",  "狐",   "狐 ", "co", "CO", "cO",   "Common", "COMMON 1", "mon 3", "a",   "A",  "ä",
      "Ä",  "ß",    "Ｓ",   "ｓ",  "1",  "12", "初音", "x",      "xa",       "zz",    "_",   "%",  "a_",
      "%a", "猫%1", "狐_1", "1_3", "\\", "'",  " ",    "50",     "%猫",      "%%",    "co%", "%_%"};
  auto check = [&](const char* when) {
    SCOPED_TRACE(when);
    for (const auto& query : queries) {
      SCOPED_TRACE(query);
      const auto expected = plain_like(query);
      Json page = store.history(100000, 0, query);
      EXPECT_EQ(page["total"], expected.size());
      EXPECT_EQ(keys(page), expected);
      const long long n = static_cast<long long>(expected.size());
      // One window lies around the middle and one at the end. For 20 matches the offsets are 7 and
      // 15, and the second window holds only 5 rows; for fewer than 5 matches the negative offsets
      // are skipped.
      for (long long offset : {n / 2 - 3, n - 5}) {
        if (offset < 0) continue;
        Json window = store.history(7, offset, query);
        EXPECT_EQ(window["total"], n);
        const auto from = expected.begin() + offset;
        EXPECT_EQ(keys(window), std::vector<std::string>(from, from + std::min(7LL, n - offset)));
      }
    }
  };
  check("opened");
  for (int i = 0; i < 2100; ++i)
    store.add_history(std::to_string(700000 + i), "t", 0, "狐 " + std::to_string(i % 41), "f", Json::array(),
                      1);
  check("a piece became common through the triggers");
  // Removes 1900 of the 2100 rows just added, leaving 200.
  for (int i = 0; i < 1900; ++i) store.delete_history(std::to_string(700000 + i));
  {
    auto db = raw();
    // Rewrites the 100 rows 500000 to 500099 from another connection. The new title puts the cat
    // last, so queries such as "猫 " and "猫%1" must stop finding them.
    db.exec("UPDATE history SET title = 'Common 猫' WHERE work_id LIKE '5000%'");
    db.exec("DELETE FROM history WHERE work_id LIKE '5001%'");
  }
  check("deleted and changed again");
}

// An app.db that the previous version migrated holds its trigram table (Unicode case folding, no
// positions) with triggers: it goes, and nothing of it is left to fire on a write.
TEST_F(OldArchive, TheFullTextTableOfThePreviousVersionIsReplaced) {
  fill_randomly(300, 17);
  {
    auto db = raw();
    db.exec(
        "CREATE VIRTUAL TABLE history_fts USING fts5(work_id, title, content='history', "
        "content_rowid='rowid', "
        "tokenize='trigram', detail='none')");
    // Fills the index from the rows already in history, since the trigger created next covers
    // later inserts only.
    db.exec("INSERT INTO history_fts (history_fts) VALUES ('rebuild')");
    db.exec(
        "CREATE TRIGGER history_fts_insert AFTER INSERT ON history BEGIN INSERT INTO history_fts (rowid, "
        "work_id, title) VALUES (NEW.rowid, NEW.work_id, NEW.title); END");
  }
  Store store(path());
  auto db = raw();
  // The pattern covers the virtual table, the tables FTS5 keeps behind it and the trigger, as all
  // their names share the prefix.
  EXPECT_EQ(db.execAndGet("SELECT COUNT(*) FROM sqlite_master WHERE name LIKE 'history_fts%'").getInt(), 0);
  // A trigger left behind without its table would make this insert fail.
  store.add_history("999", "t", 0, "Äpfel abc", "", Json::array(), 1);
  // ÄPF must find the new title, because P and F are ASCII and fold; äpf must not, because LIKE
  // keeps ä and Ä apart.
  for (const std::string query : {"abc", "ÄPF", "äpf", "a", "Ä"}) {
    SCOPED_TRACE(query);
    EXPECT_EQ(keys(store.history(100000, 0, query)), plain_like(query));
  }
}

TEST_F(OldArchive, PagesFromEitherEndAreThoseOfTheTable) {
  fill_randomly(1500, 3);
  Store store(path());
  const auto all = plain_like("");
  const long long total = static_cast<long long>(all.size());
  // The offsets lie at both ends, on each side of the middle, exactly at the end and beyond it;
  // the last two must give an empty page with the full total.
  for (long long offset :
       {0LL, 1LL, total / 2 - 1, total / 2, total / 2 + 1, total - 10, total - 1, total, total + 3}) {
    SCOPED_TRACE(offset);
    Json page = store.history(25, offset, "");
    EXPECT_EQ(page["total"], total);
    const auto from = all.begin() + std::min(offset, total);
    EXPECT_EQ(keys(page),
              std::vector<std::string>(from, from + std::min(25LL, total - std::min(offset, total))));
  }
  // A limit of -1 means no limit, so everything from the offset to the end comes back.
  EXPECT_EQ(keys(store.history(-1, total - 3, "")), std::vector<std::string>(all.end() - 3, all.end()));
}

TEST_F(OldArchive, EveryWriterKeepsCountersIndexAndVersionTrue) {
  Store store(path());
  std::set<std::string> versions = {store.history_version()};
  auto changed = [&] {
    const std::string version = store.history_version();
    // The set keeps every version seen so far, so a new one must differ from all of them and not
    // just from the one before.
    EXPECT_TRUE(versions.insert(version).second) << "version did not change: " << version;
  };
  store.add_history("100", "t", 0, "first title", "a", Json::array({"a/1.jpg"}), 10);
  changed();
  store.add_history("100", "t", 0, "second title", "a", Json::array({"a/1.jpg"}), 15);  // replaces
  changed();
  EXPECT_EQ(store.history_count(), 1);
  EXPECT_EQ(store.stats()["bytes"], 15);
  EXPECT_EQ(store.history(10, 0, "first")["total"], 0);
  EXPECT_EQ(store.history(10, 0, "second")["total"], 1);

  // Another connection, with and without recursive triggers, as older versions and other tools write.
  for (const char* recursive : {"OFF", "ON"}) {
    SCOPED_TRACE(recursive);
    auto db = raw();
    db.exec(std::string("PRAGMA recursive_triggers = ") + recursive);
    db.exec(
        "INSERT OR REPLACE INTO history (work_id, title, rel_dir, size, downloaded_at) "
        "VALUES ('100', 'third title', 'a', 20, 5)");
    changed();
    EXPECT_EQ(store.history_count(), 1);
    EXPECT_EQ(store.stats()["bytes"], 20);
    EXPECT_EQ(store.history(10, 0, "third")["total"], 1);
    EXPECT_EQ(store.history(10, 0, "second")["total"], 0);
    db.exec("UPDATE history SET title = 'fourth title', size = 30 WHERE work_id = '100'");
    changed();
    EXPECT_EQ(store.stats()["bytes"], 30);
    EXPECT_EQ(store.history(10, 0, "fourth")["total"], 1);
    EXPECT_EQ(store.history(10, 0, "third")["total"], 0);
    db.exec(
        "INSERT INTO history (work_id, title, rel_dir, size, downloaded_at) VALUES ('200', 'other', '', 1, "
        "6)");
    db.exec("DELETE FROM history WHERE work_id = '200'");
    EXPECT_EQ(store.history_count(), 1);
    // Restores the title and the 15 bytes that the next pass starts from; without this its check
    // that "second" disappears would prove nothing.
    db.exec("UPDATE history SET title = 'second title', size = 15 WHERE work_id = '100'");
  }
  EXPECT_EQ(store.delete_history("100"), 1);
  changed();
  EXPECT_EQ(store.history_count(), 0);
  EXPECT_EQ(store.stats()["bytes"], 0);
  // The full-text table agrees with the history after all of it.
  auto db = raw();
  // This is an FTS5 command in the form of an insert and adds no row. A failed check comes back as
  // an SQL error, which exec throws.
  EXPECT_NO_THROW(db.exec("INSERT INTO history_text (history_text) VALUES ('integrity-check')"));
}

TEST_F(OldArchive, MissingTriggersAreNoticedAndTheCountersCountedAgain) {
  { Store store(path()); }
  {
    auto db = raw();
    // With the insert triggers gone, the row below enters history without reaching the counters,
    // the text index or the grams. Opening the Store again has to notice and make up for it.
    db.exec("DROP TRIGGER history_totals_insert");
    db.exec("DROP TRIGGER history_text_insert");
    db.exec("DROP TRIGGER history_grams_insert");
    db.exec(
        "INSERT INTO history (work_id, title, downloaded_at, size) VALUES ('1', 'written meanwhile', 1, 7)");
  }
  Store store(path());
  EXPECT_EQ(store.history_count(), 1);
  EXPECT_EQ(store.stats()["bytes"], 7);
  // The three queries differ in their longest literal run: nine characters, two, and one on each
  // side of a wildcard. Each must find the row that was written without triggers.
  EXPECT_EQ(store.history(10, 0, "meanwhile")["total"], 1);
  EXPECT_EQ(store.history(10, 0, "wr")["total"], 1);
  EXPECT_EQ(store.history(10, 0, "w_i")["total"], 1);
  auto db = raw();
  EXPECT_NO_THROW(db.exec("INSERT INTO history_text (history_text) VALUES ('integrity-check')"));
}

TEST_F(OldArchive, EachHistoryIdVisitsEveryWorkOnceWithTheVersionOfItsSnapshot) {
  fill_randomly(500, 5);
  Store store(path());
  // A multiset keeps repeated visits, which a set would hide.
  std::multiset<std::string> seen;
  const std::string version = store.each_history_id([&](std::string_view id) { seen.emplace(id); });
  // Nothing writes between the two calls, so the version of the snapshot must still be the current
  // one.
  EXPECT_EQ(version, store.history_version());
  auto ids = store.history_ids();
  EXPECT_EQ(seen, std::multiset<std::string>(ids.begin(), ids.end()));
  // A work can have rows under both a and b, yet its id must come only once; any repeat would make
  // the set smaller than the multiset.
  EXPECT_EQ(std::set<std::string>(seen.begin(), seen.end()).size(), seen.size());
}

}  // namespace
}  // namespace nimbrel
