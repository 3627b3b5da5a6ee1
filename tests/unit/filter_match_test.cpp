/*
 * Tests which works a set of filters keeps, how the kept ones are ordered and how many remain
 * after the cuts. In the large table the filters pass through normalize_filters first, then both
 * forms of matches, on plain JSON and on CompiledFilters, must give the same verdict. The sorting
 * and cutting tests hand over their settings without normalising them, so those functions must
 * cope with unknown words, wrong types and null themselves. The tests share helpers that build
 * works and list ids, but no state.
 */
#include "filters/filter_match.hpp"

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

#include "filters/filter_sort.hpp"
#include "filters/filters.hpp"

namespace nimbrel {
namespace {

// A normalised illustration that every default filter keeps; cases override single fields.
Json make_work(const Json& overrides = Json::object()) {
  // Several rows rely on these values without naming them: bookmark_count 10 meets a minimum of 10
  // and fails 11, height 800 passes 800 and fails 801. Changing a value here can flip cases that
  // do not mention the field.
  Json work = {
      {"id", "100"},
      {"title", "Evening Walk"},
      {"type", 0},
      {"user_id", "42"},
      {"create_date", "2024-03-15T10:00:00+09:00"},
      {"tags", Json::array()},
      {"tags_translated", Json::array()},
      {"bookmark_tags", Json::array()},
      {"bookmark_count", 10},
      {"like_count", 5},
      {"view_count", 100},
      {"is_original", false},
      {"page_count", 1},
      {"width", 1000},
      {"height", 800},
      {"x_restrict", 0},
      {"ai_type", 0},
      {"url", "https://i.example/img-master/100_p0_master1200.jpg"},
      {"original", "https://i.example/img-original/100_p0.jpg"},
      {"bookmarked", false},
      {"language", ""},
  };
  // Whole top-level values are replaced, not merged, so an override of tags takes the place of the
  // empty list. No field can be removed this way, which is why a missing date is tried as null or
  // an empty text.
  work.update(overrides);
  return work;
}

// In the rows a brace list of pairs that begin with a text becomes a JSON object and other lists
// become arrays, so {{"tags", {"abc"}}} means {"tags": ["abc"]}.
struct MatchCase {
  const char* name;
  Json filters;  // passed through normalize_filters, as callers do
  Json work;     // overrides of make_work
  bool downloaded;
  bool kept;
};

// A row starts from a work that the defaults keep, so a rejection comes from the filters it sets.
// Fields left alone still count: in "original wins over url" the url ends in .png, but the
// untouched original ends in .jpg and decides. Where tags_mode is absent, one needle is enough:
// "z,b" keeps a work tagged "abc" because of b.
TEST(FilterMatch, EachTestKeepsOrRejects) {
  // clang-format off
  const std::vector<MatchCase> cases = {
      {"defaults keep a plain work", Json::object(), Json::object(), false, true},
      {"downloaded work kept by default", Json::object(), Json::object(), true, true},

      // Types; a type outside 0..3 counts as an illustration.
      {"type 7 is an illustration", {{"types", "illust"}}, {{"type", 7}}, false, true},
      {"type 7 is not manga", {{"types", "manga"}}, {{"type", 7}}, false, false},
      {"novel outside the types", {{"types", "illust,manga"}}, {{"type", 3}}, false, false},

      {"only bookmarked drops others", {{"only_bookmarked", true}}, Json::object(), false, false},
      {"only bookmarked keeps bookmarked", {{"only_bookmarked", true}}, {{"bookmarked", true}}, false, true},

      // Dates: the day part only, both bounds inclusive; no date passes.
      {"late on the first day", {{"date_from", "2024-03-15"}}, {{"create_date", "2024-03-15T23:59:59"}}, false, true},
      {"late on the last day", {{"date_to", "2024-03-15"}}, {{"create_date", "2024-03-15T23:59:59"}}, false, true},
      {"day before the range", {{"date_from", "2024-03-16"}}, Json::object(), false, false},
      {"day after the range", {{"date_to", "2024-03-14"}}, Json::object(), false, false},
      {"empty date passes", {{"date_from", "2024-03-16"}, {"date_to", "2024-03-20"}}, {{"create_date", ""}}, false, true},
      {"null date passes", {{"date_from", "2024-03-16"}}, {{"create_date", nullptr}}, false, true},

      // Tags.
      {"all, partial: abc holds a and b", {{"tags_include", "a,b"}, {"tags_mode", "all"}}, {{"tags", {"abc"}}}, false, true},
      {"all, exact: abc is neither a nor b",
       {{"tags_include", "a,b"}, {"tags_mode", "all"}, {"tags_exact", true}}, {{"tags", {"abc"}}}, false, false},
      {"all, exact: both present across lists",
       {{"tags_include", "a,b"}, {"tags_mode", "all"}, {"tags_exact", true}},
       {{"tags", {"a"}}, {"tags_translated", {"B"}}}, false, true},
      {"all: one needle missing", {{"tags_include", "a,z"}, {"tags_mode", "all"}}, {{"tags", {"abc"}}}, false, false},
      {"any: one needle enough", {{"tags_include", "z,b"}}, {{"tags", {"abc"}}}, false, true},
      {"any: no needle", {{"tags_include", "z,y"}}, {{"tags", {"abc"}}}, false, false},
      {"case folded on both sides", {{"tags_include", "FATE"}}, {{"tags", {"Fate/GrandOrder"}}}, false, true},
      {"folding keeps the text before a capital", {{"tags_include", "cat ears"}, {"tags_exact", true}},
       {{"tags", {"cat Ears"}}}, false, true},
      {"non-ASCII case folded", {{"tags_include", "ÉTÉ"}, {"tags_exact", true}}, {{"tags", {"Été"}}}, false, true},
      {"translated tag searched", {{"tags_include", "cat"}}, {{"tags", {"猫"}}, {"tags_translated", {"Cat"}}}, false, true},
      {"bookmark tag satisfies include", {{"tags_include", "fav"}}, {{"bookmark_tags", {"fav"}}}, false, true},
      {"bookmark tag never excludes", {{"tags_exclude", "fav"}}, {{"bookmark_tags", {"fav"}}}, false, true},
      {"exclude through a tag", {{"tags_exclude", "gore"}}, {{"tags", {"Gore"}}}, false, false},
      {"exclude through a translation", {{"tags_exclude", "gore"}}, {{"tags_translated", {"", "gore"}}}, false, false},
      {"exclude wins over include", {{"tags_include", "cat"}, {"tags_exclude", "dog"}},
       {{"tags", {"cat", "dog"}}}, false, false},

      // Title.
      {"title contains, any case", {{"title_include", "WALK"}}, Json::object(), false, true},
      {"title lacks the word", {{"title_include", "run"}}, Json::object(), false, false},
      {"title holds the excluded word", {{"title_exclude", "evening"}}, Json::object(), false, false},

      // Counts and pages.
      {"bookmarks at the minimum", {{"bookmark_min", 10}}, Json::object(), false, true},
      {"bookmarks below the minimum", {{"bookmark_min", 11}}, Json::object(), false, false},
      {"bookmarks above the maximum", {{"bookmark_max", 9}}, Json::object(), false, false},
      {"likes below the minimum", {{"like_min", 6}}, Json::object(), false, false},
      {"views below the minimum", {{"view_min", 101}}, Json::object(), false, false},
      {"too few pages", {{"page_min", 2}}, Json::object(), false, false},
      {"too many pages", {{"page_max", 3}}, {{"page_count", 4}}, false, false},
      {"pages within", {{"page_min", 2}, {"page_max", 4}}, {{"page_count", 4}}, false, true},

      // Size.
      {"unknown width rejected", {{"width_min", 1}}, {{"width", 0}}, false, false},
      {"height at the minimum", {{"height_min", 800}}, Json::object(), false, true},
      {"height below the minimum", {{"height_min", 801}}, Json::object(), false, false},

      // R-18, AI, original.
      {"r18 only drops all-ages", {{"r18", "only"}}, Json::object(), false, false},
      {"r18 only keeps R-18G", {{"r18", "only"}}, {{"x_restrict", 2}}, false, true},
      {"r18 non drops R-18", {{"r18", "non"}}, {{"x_restrict", 1}}, false, false},
      {"ai only keeps ai_type 2", {{"ai", "only"}}, {{"ai_type", 2}}, false, true},
      {"ai only drops ai_type 1", {{"ai", "only"}}, {{"ai_type", 1}}, false, false},
      {"ai non drops an AI tag", {{"ai", "non"}}, {{"tags", {"AI生成"}}}, false, false},
      {"AI tag must match whole", {{"ai", "only"}}, {{"tags", {"ai art style"}}}, false, false},
      {"translated AI tag ignored", {{"ai", "only"}}, {{"tags_translated", {"AI-generated"}}}, false, false},
      {"original tag, trimmed", {{"original", "only"}}, {{"tags", {" オリジナル "}}}, false, true},
      {"original translation prefix", {{"original", "only"}},
       {{"tags", {"創作"}}, {"tags_translated", {"Original Character"}}}, false, true},
      {"original field alone is no mark", {{"original", "only"}}, {{"is_original", true}}, false, false},
      {"original non drops original", {{"original", "non"}}, {{"tags", {"ORIGINAL"}}}, false, false},

      // Language applies to novels only, case-sensitive.
      {"novel in the language", {{"language", "ja"}}, {{"type", 3}, {"language", "ja"}}, false, true},
      {"novel in another language", {{"language", "ja"}}, {{"type", 3}, {"language", "en"}}, false, false},
      {"language is case-sensitive", {{"language", "JA"}}, {{"type", 3}, {"language", "ja"}}, false, false},
      {"illustration not tested", {{"language", "ja"}}, {{"language", "en"}}, false, true},

      // Blocked authors, compared as text.
      {"blocked author", {{"user_blacklist", "7, 42"}}, Json::object(), false, false},
      {"numeric author id blocked", {{"user_blacklist", "42"}}, {{"user_id", 42}}, false, false},
      {"other author kept", {{"user_blacklist", "7"}}, Json::object(), false, true},

      // Format: the original URL first, lower-cased, whole extension.
      {"capital extension", {{"format", "png"}}, {{"original", "https://i.example/1_p0.PNG"}}, false, true},
      {"jpg is not jpeg", {{"format", "jpg"}}, {{"original", "https://i.example/1_p0.jpeg"}}, false, false},
      {"url when no original", {{"format", "png"}}, {{"original", ""}, {"url", "https://i.example/1.png"}}, false, true},
      {"original wins over url", {{"format", "png"}}, {{"url", "https://i.example/1.png"}}, false, false},
      {"no URL at all", {{"format", "gif"}}, {{"original", ""}, {"url", ""}}, false, false},

      // Download state.
      {"skip drops downloaded", {{"downloaded", "skip"}}, Json::object(), true, false},
      {"skip keeps new", {{"downloaded", "skip"}}, Json::object(), false, true},
      {"only drops new", {{"downloaded", "only"}}, Json::object(), false, false},
      {"only keeps downloaded", {{"downloaded", "only"}}, Json::object(), true, true},
  };
  // clang-format on
  for (const auto& c : cases) {
    // Needed because the rows use loose input: "a,b" becomes the list ["a", "b"] before matches
    // reads it.
    const Json filters = normalize_filters(c.filters);
    const Json work = make_work(c.work);
    EXPECT_EQ(matches(work, filters, c.downloaded), c.kept) << c.name;
    // A rule changed in only one of the two forms shows up here or one line above; the suffix
    // tells which form failed.
    EXPECT_EQ(matches(work, CompiledFilters(filters), c.downloaded), c.kept) << c.name << " (compiled)";
  }
}

TEST(FilterMatch, NullOrMissingFiltersMeanDefaults) {
  // Type 3, x_restrict 2 and the downloaded flag can each cause a rejection under some filter,
  // such as r18 "non"; null filters must let all three through.
  EXPECT_TRUE(matches(make_work({{"type", 3}, {"x_restrict", 2}}), Json(nullptr), true));
  EXPECT_TRUE(matches(make_work(), Json::object()));
  EXPECT_TRUE(tag_matches(make_work(), Json(nullptr)));
  // The exclude list finds nothing, so the false comes from the include list: "y" is not in the
  // bookmark tag "x" and the other tag lists are empty. The mode and exact keys are absent, so the
  // call must manage without them.
  EXPECT_FALSE(
      tag_matches(make_work({{"bookmark_tags", {"x"}}}),
                  Json{{"tags_exclude", Json::array({"nope"})}, {"tags_include", Json::array({"y"})}}));
}

// A tag such as "原創" marks an original work, while a translation counts when its trimmed text
// starts with "original": "originality test" passes and "my original" does not. "オリジナル" counts as
// a tag but not as a translation. An ai_type of 2 is read as a number or as a text.
TEST(FilterMarks, AiAndOriginal) {
  struct MarkCase {
    Json work;
    bool ai;
    bool original;
  };
  const std::vector<MarkCase> cases = {
      {make_work(), false, false},
      {make_work({{"ai_type", 2}}), true, false},
      {make_work({{"ai_type", "2"}}), true, false},
      {make_work({{"tags", {"AIイラスト"}}}), true, false},
      {make_work({{"tags", {"AIArt"}}}), true, false},
      {make_work({{"tags", {"Сгенерированный ИИ"}}}), true, false},
      {make_work({{"tags", {"原創"}}}), false, true},
      {make_work({{"tags_translated", {" original"}}}), false, true},
      {make_work({{"tags_translated", {"originality test"}}}), false, true},
      {make_work({{"tags_translated", {"my original"}}}), false, false},
      {make_work({{"tags_translated", {"オリジナル"}}}), false, false},
      {Json::object(), false, false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(is_ai(c.work), c.ai) << c.work["tags"].dump() << c.work["ai_type"].dump();
    EXPECT_EQ(is_original(c.work), c.original) << c.work["tags"].dump() << c.work["tags_translated"].dump();
  }
}

// Keeps the order of the works, so an expected order can be written as plain texts. A work without
// an id gives an empty text, but an id that is not a text would throw.
std::vector<std::string> ids_of(const std::vector<Json>& works) {
  std::vector<std::string> ids;
  for (const auto& w : works) ids.push_back(w.value("id", ""));
  return ids;
}

struct SortCase {
  // Reaches sort_works as it stands. "Date_Asc" is therefore an unknown word and gives newest
  // first, although normalize_filters would have lower-cased it.
  const char* sort;
  std::vector<Json> works;
  std::vector<std::string> expected;
};

// Works with equal keys keep their input order in both directions, so ascending is not the reverse
// of descending: the dated list gives b, a, c, d one way and d, a, c, b the other, with a before c
// in both.
TEST(FilterSort, OrdersAreStableBothWays) {
  // The work without a count lands behind the counted ones. None of them has a like_count, so
  // like_desc sees only ties and must return the input order.
  const std::vector<Json> counted = {
      {{"id", "a"}, {"bookmark_count", 5}},
      {{"id", "b"}, {"bookmark_count", 7}},
      {{"id", "c"}, {"bookmark_count", 5}},
      {{"id", "d"}, {"bookmark_count", 7}},
      {{"id", "e"}},
  };
  // A missing date ranks below the others: d comes last with the newest first and first with the
  // oldest first.
  const std::vector<Json> dated = {
      {{"id", "a"}, {"create_date", "2024-01-02T00:00:00"}},
      {{"id", "b"}, {"create_date", "2024-01-03T00:00:00"}},
      {{"id", "c"}, {"create_date", "2024-01-02T00:00:00"}},
      {{"id", "d"}},
  };
  // Text order would put "100" before "9", so the expected 9, 10, 100 needs a comparison by
  // number. The id that is no number ranks lowest.
  const std::vector<Json> numbered = {{{"id", "9"}}, {{"id", "10"}}, {{"id", "x"}}, {{"id", "100"}}};
  const std::vector<SortCase> cases = {
      {"bookmark_desc", counted, {"b", "d", "a", "c", "e"}},
      {"like_desc", counted, {"a", "b", "c", "d", "e"}},
      {"date_desc", dated, {"b", "a", "c", "d"}},
      {"date_asc", dated, {"d", "a", "c", "b"}},
      {"", dated, {"b", "a", "c", "d"}},
      {"Date_Asc", dated, {"b", "a", "c", "d"}},
      {"id_desc", numbered, {"100", "10", "9", "x"}},
      {"id_asc", numbered, {"x", "9", "10", "100"}},
  };
  for (const auto& c : cases) EXPECT_EQ(ids_of(sort_works(c.works, c.sort)), c.expected) << c.sort;
}

// The order of the cuts decides the result. In the first row first_n leaves 1 to 10, last_n leaves
// 8 to 10 and max_works leaves 8 and 9; applying last_n first would end with 18 and 19.
TEST(FilterSort, CutsApplyFirstThenLastThenMax) {
  std::vector<Json> twenty;
  for (int i = 1; i <= 20; ++i) twenty.push_back(Json{{"id", std::to_string(i)}});
  struct LimitCase {
    Json filters;
    std::vector<std::string> expected;
  };
  // A last_n larger than what first_n left keeps all of it, three works and not five. A negative
  // count, a text that is no number and null filters make no cut.
  const std::vector<LimitCase> cases = {
      {{{"first_n", 10}, {"last_n", 3}, {"max_works", 2}}, {"8", "9"}},
      {{{"last_n", 2}}, {"19", "20"}},
      {{{"first_n", 3}, {"last_n", 5}}, {"1", "2", "3"}},
      {{{"max_works", 1}}, {"1"}},
      {{{"first_n", -4}, {"max_works", "x"}}, ids_of(twenty)},
      {nullptr, ids_of(twenty)},
  };
  for (const auto& c : cases)
    EXPECT_EQ(ids_of(limit_works(twenty, c.filters)), c.expected) << c.filters.dump();
}

// "<1" leaves out 1.0 while "<= 1" takes it, and a range holds both its ends. A bare number allows
// a small difference: "1.5" accepts 1.5000001 but not 1.502.
TEST(AspectRatio, ParsesConditions) {
  struct RatioCase {
    const char* text;
    double ratio;
    // No value differs from false: "1,5" cannot be read at all, while "<1" is read and turns down
    // 1.0.
    std::optional<bool> accepted;  // none: the text gives no condition
  };
  // clang-format off
  const std::vector<RatioCase> cases = {
      {"<1", 0.75, true},    {"<1", 1.0, false},      {"<= 1", 1.0, true},     {">1.2", 1.2, false},
      {">=  1.2", 1.2, true},
      {" 1.5 ", 1.5000001, true},  {"1.5", 1.502, false},  {"1.", 1.0, true},  {".5", 0.5, true},
      {"1.0-1.7", 1.0, true},  {"1.0-1.7", 1.7, true},  {"1.0 - 1.7", 1.71, false},  {"1.0-1.7", 0.99, false},
      {"wide", 1.0, std::nullopt},  {"", 1.0, std::nullopt},     {"\u3000", 1.0, std::nullopt},
      {"1..2", 1.0, std::nullopt},  {"-1", 1.0, std::nullopt},   {"<1-2", 1.0, std::nullopt},
      {"=1", 1.0, std::nullopt},    {"1,5", 1.0, std::nullopt},  {"1-", 1.0, std::nullopt},
      {"<", 1.0, std::nullopt},     {".", 1.0, std::nullopt},
  };
  // clang-format on
  for (const auto& c : cases) {
    auto test = parse_aspect_ratio(c.text);
    // Ends the test on a mismatch, so wherever a parsed condition exists below, the expected value
    // can be dereferenced.
    ASSERT_EQ(test.has_value(), c.accepted.has_value()) << '"' << c.text << '"';
    if (test) {
      EXPECT_EQ((*test)(c.ratio), *c.accepted) << '"' << c.text << "\" at " << c.ratio;
    }
  }
}

}  // namespace
}  // namespace nimbrel
