/*
 * Tests how loose input becomes a complete filter record and how the date range in such a record
 * is checked. normalize_filters takes any JSON and falls back key by key to default_filters, so
 * its result has the default keys in the default order. date_range_error is then given a
 * normalised record and returns an error text or nothing.
 */
#include "filters/filters.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace nimbrel {
namespace {

TEST(FiltersNormalise, AnythingButAnObjectGivesTheDefaults) {
  for (const Json& raw : {Json(nullptr), Json("types=manga"), Json(5), Json::array({"manga"})}) {
    EXPECT_EQ(normalize_filters(raw), default_filters()) << raw.dump();
  }
  // The loop only compares two functions with each other, so one default is also pinned by its
  // value.
  EXPECT_EQ(default_filters()["types"], Json::array({"illust", "manga", "ugoira", "novel"}));
}

TEST(FiltersNormalise, UnknownKeysAreDroppedAndKeyOrderIsKept) {
  // The known keys come with an unknown one and are not the full set, so the order checked below
  // must come from the defaults and not from this input.
  Json out = normalize_filters(Json{{"bogus", 1}, {"sort", "id_asc"}, {"types", "novel"}});
  EXPECT_FALSE(out.contains("bogus"));
  std::vector<std::string> got, expected;
  for (const auto& [key, value] : out.items()) got.push_back(key);
  // Held in a named variable because items() refers to the object it is called on; a temporary
  // could be destroyed before the loop runs.
  const Json defaults = default_filters();
  for (const auto& [key, value] : defaults.items()) expected.push_back(key);
  EXPECT_EQ(got, expected);
}

struct KeyCase {
  const char* key;
  Json input;
  Json expected;
};

// Letter case is not treated alike for all keys. Mode and sort words are lower-cased, so "ALL" is
// read, while types and formats must match exactly: "MANGA" leaves no known type and gives all
// four. A count of 3.0 is refused because it is a floating-point number, even though its value is
// whole.
TEST(FiltersNormalise, EachKeyReadsItsInputTolerantly) {
  const Json kAllTypes = Json::array({"illust", "manga", "ugoira", "novel"});
  const std::vector<KeyCase> cases = {
      // List input: texts split at commas (ASCII and full-width) and line breaks, lists trimmed.
      {"types", "manga,novel", Json::array({"manga", "novel"})},
      {"types", Json::array({"novel", " illust ", "comic"}), Json::array({"novel", "illust"})},
      {"types", "comic, video", kAllTypes},
      {"types", "MANGA", kAllTypes},
      {"types", 5, kAllTypes},
      {"tags_include", "a,b，c\nd", Json::array({"a", "b", "c", "d"})},
      {"tags_include", " a ,, \r\n b ", Json::array({"a", "b"})},
      {"tags_exclude", Json::array({"x", "", nullptr, 3}), Json::array({"x", "3"})},
      {"user_blacklist", nullptr, Json::array()},
      {"user_blacklist", Json{{"id", "1"}}, Json::array()},
      // Counts: whole decimal numbers only, never negative.
      {"bookmark_min", "12", 12},
      {"bookmark_min", " 8 ", 8},
      {"bookmark_min", "-5", 0},
      {"bookmark_min", "3.5", 0},
      {"bookmark_min", "many", 0},
      {"bookmark_min", 3.0, 0},
      {"bookmark_min", true, 0},
      {"max_works", 40, 40},
      {"last_n", -2, 0},
      // Texts are trimmed; null keeps the default.
      {"title_include", "  cat  ", "cat"},
      {"date_from", nullptr, ""},
      {"language", 5, "5"},
      // Flags.
      {"tags_exact", "Yes", true},
      {"tags_exact", "0", false},
      {"only_bookmarked", 1, true},
      {"skip_last", nullptr, false},
      // Mode words and the final checks.
      {"tags_mode", "ALL", "all"},
      {"tags_mode", "only", "any"},
      {"tags_mode", "none", "any"},
      {"ai", "any", "all"},
      {"ai", " ONLY ", "only"},
      {"r18", "non", "non"},
      {"original", nullptr, "all"},
      {"sort", "DATE_DESC", "date_desc"},
      {"sort", "new", "date_desc"},
      {"sort", " id_asc ", "id_asc"},
      {"downloaded", "yes", "all"},
      {"downloaded", "skip", "skip"},
      {"format", "PNG", "all"},
      {"format", "webp", "webp"},
      {"color", "mono", "mono"},
      {"color", "grey", "all"},
  };
  for (const auto& c : cases) {
    Json out = normalize_filters(Json{{c.key, c.input}});
    EXPECT_EQ(out[c.key], c.expected) << c.key << " = " << c.input.dump();
  }
}

// A record that already has every key gets no shortcut: bad values inside it are replaced just as
// in fresh input, even a number where a word belongs.
TEST(FiltersNormalise, FinalChecksApplyToStoredRecordsToo) {
  Json stored = default_filters();
  stored["sort"] = "bookmarks";
  stored["tags_mode"] = "only";
  stored["color"] = 3;
  Json out = normalize_filters(stored);
  EXPECT_EQ(out["sort"], "date_desc");
  EXPECT_EQ(out["tags_mode"], "any");
  EXPECT_EQ(out["color"], "all");
}

// "garbage" passes while the other bound is empty. With both set, each must be a real calendar
// day, so 2023-02-29 fails and 2024-02-29 passes; equal bounds are allowed, and the compact form
// 20240101 is read too.
TEST(FiltersDateRange, ChecksBothBoundsOnlyWhenBothAreSet) {
  struct Case {
    const char* from;
    const char* to;
    std::optional<std::string> expected;
  };
  const std::vector<Case> cases = {
      {"", "", std::nullopt},
      {"2024-05-01", "", std::nullopt},
      {"", "garbage", std::nullopt},
      {"2024-04-01", "2024-05-01", std::nullopt},
      {"2024-05-01", "2024-05-01", std::nullopt},
      {"2024-05-01", "2024-04-01", "开始日期不能晚于结束日期"},
      {"2024/05/01", "2024-06-01", "日期格式应为 YYYY-MM-DD"},
      {"2024-02-29", "2024-03-01", std::nullopt},
      {"2023-02-29", "2023-03-01", "日期格式应为 YYYY-MM-DD"},
      {"2024-13-01", "2024-12-01", "日期格式应为 YYYY-MM-DD"},
      {"20240101", "2024-01-02", std::nullopt},
  };
  for (const auto& c : cases) {
    Json filters = normalize_filters(Json{{"date_from", c.from}, {"date_to", c.to}});
    EXPECT_EQ(date_range_error(filters), c.expected) << c.from << " .. " << c.to;
  }
}

}  // namespace
}  // namespace nimbrel
