/*
 * Checks how a work that was already downloaded is recognised as changed. Upload dates are read as
 * instants, two versions (page count and upload date) are compared, and a listing is then held
 * against the download history in a real store. Unknown values run through all of it: they never
 * count as an update, and note_first_sight later fills them in from the listing so that the next
 * comparison has something to go by.
 */
#include "download/work_updates.hpp"

#include <gtest/gtest.h>

#include <optional>
#include <string>

#include "store/store.hpp"
#include "test_support.hpp"

namespace nimbrel {
namespace {

TEST(WorkUpdates, ReadsIsoInstantsAsPixivWritesThem) {
  struct Case {
    const char* text;
    std::optional<double> seconds;
  };
  // The three spellings of one moment show the offset being subtracted: 12:34:56 at +09:00 and
  // 22:34:56 of the day before at -0500 are both 03:34:56 UTC. The whole text must match, so a
  // date without a time, a one-digit offset or a trailing space gives no value.
  const Case cases[] = {
      {"1970-01-01T00:00:00Z", 0},
      {"1970-01-01T00:00:00", 0},  // no offset: UTC
      {"2024-03-05T12:34:56+09:00", 1709609696},
      {"2024-03-05T03:34:56+00:00", 1709609696},  // the same instant
      {"2024-03-04T22:34:56-0500", 1709609696},
      {"2024-02-29T00:00:00.5Z", 1709164800.5},
      {"1969-12-31T23:59:59Z", -1},
      {"", std::nullopt},
      {"2024-03-05", std::nullopt},
      {"2024-13-05T00:00:00Z", std::nullopt},
      {"2024-03-05T12:34:56+9", std::nullopt},
      {"2024-03-05T12:34:56+09:00 ", std::nullopt},
      {"yesterday at noon, JST", std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(iso_instant(c.text), c.seconds);
  }
}

// Holds exactly the two keys that work_version returns, so the two can be compared as whole
// objects.
Json version(Json pages, Json uploaded) { return {{"page_count", pages}, {"upload_date", uploaded}}; }

TEST(WorkUpdates, UpdatedMeansALaterUploadOrMorePages) {
  // Noon in Japan is 03:00 UTC, before the 04:00 of the next line. Compared as text the order
  // would be reversed, since "12" sorts after "04".
  const Json jst_noon = "2024-03-05T12:00:00+09:00";
  const Json utc_four = "2024-03-05T04:00:00+00:00";  // an hour after noon in Japan
  struct Case {
    const char* what;
    Json recorded, seen;
    bool updated;
  };
  // Either sign is enough: a later instant counts even with fewer pages. A null or unreadable
  // value on one side rules out only its own comparison, so nine pages against an unknown count
  // are no update.
  const Case cases[] = {
      {"same", version(2, jst_noon), version(2, jst_noon), false},
      {"later upload, other offset", version(2, jst_noon), version(2, utc_four), true},
      {"earlier upload", version(2, utc_four), version(2, jst_noon), false},
      {"more pages", version(2, jst_noon), version(3, jst_noon), true},
      {"fewer pages", version(3, jst_noon), version(2, jst_noon), false},
      {"fewer pages, later upload", version(3, jst_noon), version(2, utc_four), true},
      {"nothing recorded", version(nullptr, nullptr), version(9, utc_four), false},
      {"date recorded only", version(nullptr, jst_noon), version(9, jst_noon), false},
      {"listing without a date", version(2, jst_noon), version(2, nullptr), false},
      {"unreadable date", version(2, "soon"), version(2, utc_four), false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    EXPECT_EQ(is_updated(c.recorded, c.seen), c.updated);
  }
}

TEST(WorkUpdates, ComparesListingsWithTheNewestEntryAndNotesFirstSight) {
  testing::TempDir dir;
  Store store(dir / "app.db");
  const std::string noon = "2024-03-05T12:00:00+09:00", later = "2024-03-06T12:00:00+09:00";
  // Work 1 has two entries. Against the older one, with 2 pages, the listing would be an update;
  // against the newer one it is the same version.
  store.add_history("1", "t", 0, "a", "old", {"old/1.jpg"}, 1, 2, noon);
  store.add_history("1", "t", 0, "a", "new", {"new/1.jpg"}, 1, 3, later);  // the newest entry counts
  store.add_history("2", "t", 0, "b", "", {"2.jpg"}, 1);                   // from before versions
  store.add_history("3", "t", 0, "c", "", {"3.jpg"}, 1, 1, noon);
  store.add_history("5", "t", 0, "e", "", {"5.jpg"}, 1, 2, nullptr);  // the date not known
  // Work 3 has the recorded date but one page more, and work 4 has no history entry at all.
  const std::vector<Json> listed = {
      {{"id", "1"}, {"page_count", 3}, {"upload_date", later}},
      {{"id", "2"}, {"page_count", 5}, {"upload_date", later}},
      {{"id", "3"}, {"page_count", 2}, {"upload_date", noon}},
      {{"id", "4"}, {"page_count", 1}, {"upload_date", later}},
      {{"id", "5"}, {"page_count", 1}, {"upload_date", later}},
  };

  const WorkUpdates looked(store, listed);
  EXPECT_TRUE(looked.downloaded("1") && looked.downloaded("2") && looked.downloaded("3"));
  EXPECT_FALSE(looked.downloaded("4"));
  EXPECT_FALSE(looked.updated("1"));
  EXPECT_FALSE(looked.updated("2"));  // unknown: never an update
  EXPECT_TRUE(looked.updated("3"));
  EXPECT_EQ(updated_ids(looked, listed), Json({"3"}));
  EXPECT_EQ(store.get_history("2")->at("page_count"), nullptr);  // looking writes nothing

  // Fills in what the history holds as null and leaves the rest: work 2 gets both values, while
  // work 5 keeps its 2 pages although the listing says 1, and gets just the date.
  looked.note_first_sight(store);
  EXPECT_EQ(store.get_history("2")->at("page_count"), 5);
  EXPECT_EQ(store.get_history("2")->at("upload_date"), later);
  EXPECT_EQ(store.get_history("5")->at("page_count"), 2);  // what is known stays
  EXPECT_EQ(store.get_history("5")->at("upload_date"), later);
  const std::vector<Json> more = {{{"id", "2"}, {"page_count", 6}, {"upload_date", later}}};
  // A new comparison reads the 5 pages noted above, so 6 pages are now an update where the first
  // look could not tell.
  EXPECT_TRUE(WorkUpdates(store, more).updated("2"));
}

// The page count of a novel becomes null, and so does an empty date. As a null count never makes
// an update, a novel can be found changed by its date alone.
TEST(WorkUpdates, ANovelsVersionIsItsUploadDateAlone) {
  const Json illust = {{"type", 1}, {"page_count", 4}, {"upload_date", "2024-03-05T12:00:00+09:00"}};
  EXPECT_EQ(work_version(illust), version(4, "2024-03-05T12:00:00+09:00"));
  const Json novel = {{"type", 3}, {"page_count", 1}, {"upload_date", ""}};
  EXPECT_EQ(work_version(novel), version(nullptr, nullptr));
}

// The option must be on and the id must stand in an array. A bare string "8" in place of the
// array, or options that are no object, give false instead of an error.
TEST(WorkUpdates, OnlyAListedUpdateWithTheOptionOnIsLookedAtAgain) {
  const Json on = {{"redownload_updated", true}, {"updated_ids", {"7", "8"}}};
  EXPECT_TRUE(listed_as_updated(on, "8"));
  EXPECT_FALSE(listed_as_updated(on, "9"));
  EXPECT_FALSE(listed_as_updated({{"redownload_updated", false}, {"updated_ids", {"8"}}}, "8"));
  EXPECT_FALSE(listed_as_updated({{"redownload_updated", true}, {"updated_ids", "8"}}, "8"));
  EXPECT_FALSE(listed_as_updated(Json::array(), "8"));
}

}  // namespace
}  // namespace nimbrel
