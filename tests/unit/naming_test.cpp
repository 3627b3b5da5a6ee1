/*
 * Pins down how naming rules turn a work record into a relative path, mostly through tables of
 * cases. Each row goes through check_cases, which builds a new NamingEnv with the row's settings
 * patch, merges the row's fields into make_work and compares the rendered path or the error text.
 * Further tests call format_date, sanitize_component, preview, validate_rule and context directly.
 * The last part feeds very long rules to the renderer and checks thousands of random rules against
 * a slow, literal version of the substitution.
 */
#include "naming/naming.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <map>
#include <optional>
#include <random>
#include <string>
#include <vector>

#include "core/errors.hpp"
#include "core/text.hpp"
#include "settings/settings.hpp"
#include "test_support.hpp"

namespace nimbrel {
namespace {

using testing::TempDir;

// A settings file of its own with `patch` applied, and a Naming over it.
struct NamingEnv {
  // The patch is applied after `naming` has been built, so the cases depend on Naming seeing later
  // changes to the settings it was given. A null or empty patch leaves the defaults.
  explicit NamingEnv(const Json& patch = Json::object()) {
    if (patch.is_object() && !patch.empty()) {
      auto result = settings.update(patch);
      // The message is evaluated just when the check fails, so front() is not called on an empty
      // list.
      EXPECT_TRUE(result.errors.empty()) << result.errors.front();
    }
  }
  TempDir dir;
  // Declaration order counts: the settings need the folder and the naming needs the settings.
  Settings settings{dir / "settings.json", dir / "backups"};
  Naming naming{settings};
};

// Work 100 by A (user id 7), titled T: a single-page illustration; cases override fields.
Json make_work(const Json& overrides = Json::object()) {
  Json work = {
      {"id", "100"},
      {"title", "T"},
      {"type", 0},
      {"user_id", "7"},
      {"user_name", "A"},
      {"create_date", "2024-03-05T12:34:56+09:00"},
      {"upload_date", ""},
      {"tags", Json::array()},
      {"tags_translated", Json::array()},
      {"bookmark_tags", Json::array()},
      {"bookmark_count", 0},
      {"page_count", 1},
      {"width", 0},
      {"height", 0},
      {"x_restrict", 0},
      {"ai_type", 0},
      {"series_id", nullptr},
      {"series_title", ""},
      {"series_order", nullptr},
  };
  // Overrides replace whole top-level fields, so a case that gives "tags" replaces the array and
  // does not add to it.
  if (overrides.is_object()) work.update(overrides);  // {} in a case table is null
  return work;
}

const Json kMulti = {{"page_count", 3}};

// Rows fill the fields by position: name, rule, work, settings, index, ext, expected, fails. A new
// field in the middle would shift each row of the tables.
struct RenderCase {
  const char* name;
  std::string rule;
  Json work = Json::object();      // overrides of make_work
  Json settings = Json::object();  // settings patch
  long long index = 0;
  std::string ext;
  std::string expected;  // the path, or the error text when `fails`
  bool fails = false;
};

void check_cases(const std::vector<RenderCase>& cases) {
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // A new environment per row keeps one row's settings from reaching the next.
    NamingEnv env(c.settings);
    const Json work = make_work(c.work);
    if (c.fails) {
      try {
        std::string path = env.naming.render(c.rule, work, c.index, c.ext);
        ADD_FAILURE() << "rendered " << path;
      } catch (const ValueError& e) {
        EXPECT_EQ(e.what(), c.expected);
      }
    } else {
      EXPECT_EQ(env.naming.render(c.rule, work, c.index, c.ext), c.expected);
    }
  }
}

const std::string kDefaultRule = "pixiv/{user}-{user_id}/{id}-{title}";

// Pages count from 0 unless serial_start is 1, and the index is clamped to the pages that exist:
// of three pages, index 9 gives _p2 and index -4 gives _p0. A single-page work shows no number
// unless no_serial_no_single is off. kWholeWork switches the number off even for a work of several
// pages.
TEST(NamingRender, DefaultRuleAndPageNumbers) {
  // Index 1 counted from one is page 2, and a length of 3 makes it "002".
  const Json padded = {{"serial_start", 1}, {"zero_padding", true}, {"zero_padding_length", 3}};
  // clang-format off
  check_cases({
      {"single page", kDefaultRule, {}, {}, 0, "", "pixiv/A-7/100-T"},
      {"with extension", kDefaultRule, {}, {}, 0, ".jpg", "pixiv/A-7/100-T.jpg"},
      {"extension without its dot", kDefaultRule, {}, {}, 0, "jpg", "pixiv/A-7/100-T.jpg"},
      {"second of three pages", kDefaultRule, kMulti, {}, 1, "", "pixiv/A-7/100_p1-T"},
      {"index past the last page renders the last", "{id}", kMulti, {}, 9, "", "100_p2"},
      {"negative index renders the first", "{id}", kMulti, {}, -4, "", "100_p0"},
      {"padded from one", "{p}", kMulti, padded, 1, "", "002"},
      {"padded id", "{id}", kMulti, padded, 1, "", "100_p002"},
      {"padding never cuts", "{p}", {{"page_count", 12}}, {{"zero_padding", true}, {"zero_padding_length", 1}}, 11, "",
       "11"},
      {"no number for multi-page works", "{id}", kMulti, {{"no_serial_no_multi", true}}, 2, "", "100"},
      {"single page numbered when asked", "{id}", {}, {{"no_serial_no_single", false}}, 0, "", "100_p0"},
      {"serial_start other than 1 counts from 0", "{p_num}", kMulti, {{"serial_start", 0}}, 1, "", "1"},
      {"a file for the whole work has no page number", kDefaultRule, kMulti, padded, Naming::kWholeWork, ".cbz",
       "pixiv/A-7/100-T.cbz"},
      {"nor a section around it", "{pid}[-{p}]", kMulti, {{"no_serial_no_single", false}}, Naming::kWholeWork, "",
       "100"},
      {"novels have no page number", "{id}", {{"type", 3}, {"page_count", 3}}, {}, 1, "", "100"},
      {"page count 0 counts as one page", "{page_id}", {{"page_count", 0}}, {}, 0, "", "100"},
      {"pid falls back to the pid field", "{pid}-{id_num}", {{"id", ""}, {"pid", 55}}, {}, 0, "", "55-55"},
  });
  // clang-format on
}

// An empty token takes one neighbouring separator with it. Separators are tried in a fixed order,
// each on the left first and then on the right: in "a_{p}-b" the hyphen comes first, so "{p}-"
// goes and "a_b" remains. In "x#{p}&y" the ampersand precedes the hash, which leaves "x#y". With
// no separator beside it, an empty value that is cleaned, such as {series_title}, becomes "_",
// while a raw one vanishes.
TEST(NamingRender, EmptyValuesTakeOneSeparator) {
  // clang-format off
  check_cases({
      {"empty title under the default rule", kDefaultRule, {{"title", ""}}, {}, 0, "", "pixiv/A-7/100"},
      {"left separator first when both are the same", "a_{p}_b", {}, {}, 0, "", "a_b"},
      {"hyphen goes before underscore", "a_{p}-b", {}, {}, 0, "", "a_b"},
      {"all separators in their order", "x#{p}&y", {}, {}, 0, "", "x#y"},
      {"cleaned empty value becomes _", "{series_title}/{pid}", {}, {}, 0, "", "_/100"},
      {"raw empty value vanishes", "{series_id}/{pid}", {}, {}, 0, "", "100"},
      // Longest token first, over the whole text: the empty {p} takes the hyphen that the
      // title's value left, and an empty title's "_" as well.
      {"separator from an earlier value", "{title}{p}", {{"title", "abc-"}}, {}, 0, "", "abc"},
      {"nothing left", "{title}{p}", {{"title", ""}}, {}, 0, "", "命名规则渲染结果为空", true},
      {"an empty value joins a new token", "{p{type_novel}id}", {}, {}, 0, "", "100"},
      {"a value completes a token", "{{title}}", {{"title", "pid"}}, {}, 0, "", "100"},
      {"token text in a value is filled later", "{title}", {{"title", "{p}"}, {"page_count", 3}}, {}, 1, "", "1"},
      {"token text of the same token stays", "{title}", {{"title", "{title}"}}, {}, 0, "", "{title}"},
  });
  // clang-format on
}

// An innermost bracket pair with one token is dropped when that token is empty, and otherwise kept
// without its brackets. A separator before a dropped section goes too if a separator, a slash, a
// closing bracket or the end follows: "foo-[{p}]-bar" gives "foo-bar", but "foo-[{p}]x" gives
// "foo-x". A pair with two tokens always loses just its brackets, and a pair with none is plain
// text.
TEST(NamingRender, OptionalSections) {
  // clang-format off
  check_cases({
      {"dropped with its separator", "{pid}-[{p}]", {}, {}, 0, "", "100"},
      {"kept without brackets", "{pid}-[{p}]", kMulti, {}, 2, "", "100-2"},
      {"folder section without a series", "[{series_title}/]{pid}", {}, {}, 0, "", "100"},
      {"folder section with a series", "[{series_title}/]{pid}", {{"series_title", "S"}}, {}, 0, "", "S/100"},
      {"no token: copied as it is", "[abc]{pid}", {}, {}, 0, "", "[abc]100"},
      {"only innermost pairs are sections", "[{user}[-{p}]]/{pid}", {}, {}, 0, "", "[A]/100"},
      {"separator dropped before another one", "foo-[{p}]-bar", {}, {}, 0, "", "foo-bar"},
      {"separator kept before text", "foo-[{p}]x", {}, {}, 0, "", "foo-x"},
      {"separator dropped before a slash", "a-[{p}]/b", {}, {}, 0, "", "a/b"},
      {"end of a kept section is no plain separator", "[{user}-][{p}]", {}, {}, 0, "", "A-"},
      {"unknown name counts as empty", "[{foo}]{pid}", {}, {}, 0, "", "100"},
      {"two tokens are kept even when empty", "[{p}{bmk_id}]x{pid}", {}, {}, 0, "", "x100"},
      {"two tokens with values", "[{user}{p}]", kMulti, {}, 1, "", "A1"},
      {"inner end of an enclosing pair", "[a-[{p}]]", {}, {}, 0, "", "[a]"},
      {"stray brackets are text", "a]b[{pid}", {}, {}, 0, "", "a]b[100"},
      {"a special folder counts by its setting text", "[{r18_g_folder}]/{pid}", {{"x_restrict", 1}},
       {{"r18_g_folder", "R18"}}, 0, "", "R18/100"},
  });
  // clang-format on
}

// Cleaned values cannot add folders: a slash in {title} becomes "_", while a slash in the raw
// {bmk_id} splits the path. Parts made of dots are dropped and not resolved, so "./a/../ /b" keeps
// its "a" and gives "a/b". If nothing remains, rendering fails with an error instead of returning
// an empty path.
TEST(NamingRender, CleaningAndRefusals) {
  // clang-format off
  check_cases({
      {"slash and colon", "{title}", {{"title", "a/b:c"}}, {}, 0, "", "a_b_c"},
      {"device name", "{title}", {{"title", "CON"}}, {}, 0, "", "_CON"},
      {"device name in any case", "{title}", {{"title", "lpt9"}}, {}, 0, "", "_lpt9"},
      {"device name with an extension stays", "{title}", {{"title", "CON.txt"}}, {}, 0, "", "CON.txt"},
      {"three dots", "{title}", {{"title", "..."}}, {}, 0, "", "_"},
      {"white space runs", "{title}", {{"title", "a \u3000 b\u00a0c"}}, {}, 0, "", "a b c"},
      {"controls", "{title}", {{"title", "a\tb\x7f"}}, {}, 0, "", "a_b_"},
      {"forbidden characters", "{title}", {{"title", "<>\"|?*\\"}}, {}, 0, "", "_______"},
      {"decomposed text composed", "{title}", {{"title", "e\u0301"}}, {}, 0, "", "\u00e9"},
      {"raw values make folders", "{bmk_id}", {{"bookmark_id", "a/b"}}, {}, 0, "", "a/b"},
      {"backslashes are folders", "a\\b\\\\c", {}, {}, 0, "", "a/b/c"},
      {"dots and empty parts dropped", "./a/../ /b", {}, {}, 0, "", "a/b"},
      {"a slash alone", "/", {}, {}, 0, "", "命名规则渲染结果为空", true},
      {"climbing alone", "../..", {}, {}, 0, "", "命名规则渲染结果为空", true},
      {"blank rule", " \u3000 ", {}, {}, 0, "", "命名规则为空", true},
      {"unknown variables stay", "{foo}/{pid}", {}, {}, 0, "", "{foo}/100"},
      {"names are case-sensitive", "{ai}{AI}", {{"ai_type", 2}}, {}, 0, "", "{ai}AI"},
  });
  // clang-format on
}

// The limit covers the whole path with its extension. In the folder case the full text has 65
// characters; the file name first shrinks to its id, and the folder is then cut to 25 letters and
// an ellipsis, which makes 6 + 26 + 1 + 7 = 40. A title that loses its end gets the id put back:
// 31 + 4 + 1 + 4 = 40.
TEST(NamingRender, ExtensionsAndLengthLimit) {
  const std::string thirty_a(30, 'A');
  const std::string twenty_b(20, 'B');
  std::string sixty_t;
  for (int i = 0; i < 60; ++i) sixty_t += "T";
  std::string forty_cats, thirty_one_cats;
  // The string constructor repeats a single char, and this character takes three bytes in UTF-8,
  // hence the loops.
  for (int i = 0; i < 40; ++i) forty_cats += "猫";
  for (int i = 0; i < 31; ++i) thirty_one_cats += "猫";
  const Json short_limit = {{"max_filename_len", 40}};
  // clang-format off
  check_cases({
      {"extension not doubled", "{pid}.JPG", {}, {}, 0, ".jpg", "100.JPG"},
      {"leading dots dropped", "{pid}", {}, {}, 0, "..png", "100.png"},
      {"folders shortened after the name", "pixiv/" + thirty_a + "/{id}-" + twenty_b, {{"id", "123"}}, short_limit, 0,
       ".jpg", "pixiv/" + std::string(25, 'A') + "…/123.jpg"},
      {"the id survives at the end", "{title}-{id}", {{"id", "123"}, {"title", sixty_t}}, short_limit, 0, ".jpg",
       std::string(31, 'T') + "-123….jpg"},
      {"characters, not bytes", "{title}", {{"title", forty_cats}}, short_limit, 0, ".jpg",
       thirty_one_cats + "-100….jpg"},
      {"no change at the limit", "{title}", {{"title", std::string(36, 'x')}}, short_limit, 0, ".jpg",
       std::string(36, 'x') + ".jpg"},
  });
  // clang-format on
  // The two examples are exactly at the limit.
  NamingEnv env(short_limit);
  std::string path =
      env.naming.render("{title}-{id}", make_work({{"id", "123"}, {"title", sixty_t}}), 0, ".jpg");
  // Counted in characters. The ellipsis takes three bytes, so the byte size of this path would be
  // 42.
  EXPECT_EQ(text::length(path), 40u);
}

// Zero is not treated alike everywhere. An order or rank of 0 is a value and prints "#0", while a
// char_count of 0 is empty and drops its section. {bmk_1000} rounds down to whole thousands: 12345
// gives 12000+ and 999 gives 0+. {px} needs both sides; with the width alone it is empty and takes
// the hyphen before it.
TEST(NamingRender, ValuesFromTheWork) {
  // view_count is a string on purpose of the case: numbers written as text must render like
  // numbers.
  const Json counted = {{"like_count", 5},
                        {"view_count", "6"},
                        {"bookmark_count", 12345},
                        {"width", 1200},
                        {"height", 1600},
                        {"char_count", 0},
                        {"rank", 0},
                        {"sl", 2}};
  // clang-format off
  check_cases({
      {"bmk_1000 below a thousand", "{bmk_1000}", {{"bookmark_count", 999}}, {}, 0, "", "0+"},
      {"bmk_1000 at a thousand", "{bmk_1000}", {{"bookmark_count", 1000}}, {}, 0, "", "1000+"},
      {"bmk_1000 rounds down", "{bmk_1000}", {{"bookmark_count", 12345}}, {}, 0, "", "12000+"},
      {"counts and sizes", "{like} {view} {bmk} {px} {rank} {sl}[ {char_count}]", counted, {}, 0, "",
       "5 6 12345 1200x1600 #0 2"},
      {"absent counts are 0", "{like}-{bmk}", {}, {}, 0, "", "0-0"},
      {"one side of the size missing", "a-{px}", {{"width", 5}}, {}, 0, "", "a"},
      {"types", "{type}-{page_type}-{type_manga}", {{"type", 1}}, {}, 0, "", "Manga-manga-Manga"},
      {"unknown type is an illustration", "{type}-{page_type}{type_illust}", {{"type", 9}}, {}, 0, "",
       "Illustration-illust"},
      {"AI by type", "{AI}{human}", {{"ai_type", 2}}, {}, 0, "", "AI"},
      {"AI by tag", "{AI}{human}", {{"tags", {"AI生成"}}}, {}, 0, "", "AI"},
      {"human", "{AI}{human}", {}, {}, 0, "", "Human"},
      {"ages", "{age}-{age_r}", {{"x_restrict", 2}}, {}, 0, "", "R-18G-R-18G"},
      {"all ages", "x-{age_r}{age}", {}, {}, 0, "", "xAll Ages"},
      {"series order 0 is an order", "{series_order}-{series_id}", {{"series_order", 0}, {"series_id", 5}}, {}, 0,
       "", "#0-5"},
      {"no rank in download records", "{pid}-{rank}", {}, {}, 0, "", "100"},
  });
  // clang-format on
}

// Date values are not cleaned as one component, so a slash in the format splits the path into
// folders: "YYYY/MM" gives 2024/03. An absent upload date counts as an empty value and takes its
// separator along.
TEST(NamingRender, DatesAndTheirFormats) {
  // clang-format off
  check_cases({
      {"default format", "{date}", {}, {}, 0, "", "2024-03-05"},
      {"unpadded tokens", "{date}", {}, {{"date_format", "YYYY年M月D日"}}, 0, "", "2024年3月5日"},
      {"time as written, not converted", "{date}", {}, {{"date_format", "YYYYMMDD-HHmmss"}}, 0, "",
       "20240305-123456"},
      {"slash in a format makes folders", "{date}/{pid}", {}, {{"date_format", "YYYY/MM"}}, 0, "", "2024/03/100"},
      {"no upload date", "{pid}-{upload_date}", {}, {}, 0, "", "100"},
  });
  // clang-format on
  // The task date is passed by the download, never taken from the work.
  NamingEnv env(Json{{"date_format", "YY.MM.DD HH"}});
  EXPECT_EQ(env.naming.render("{task_date}", make_work(), 0, "", "2025-01-02T03:04:05"), "25.01.02 03");
  // Without a task date the token is empty and the hyphen goes with it.
  EXPECT_EQ(env.naming.render("{pid}-{task_date}", make_work()), "100");
}

// Offsets are accepted but not applied: 12:34:56+09:00 prints 12:34:56. Absent minutes count as
// 00. Format tokens match the longest form first, so for 29 February "MMM" reads as MM and M,
// giving "022", and "DDD" gives "2929"; a fifth Y stays a letter. A date that does not exist, such
// as 29 February 2023, or an hour of 25 makes the text unreadable.
TEST(NamingFormatDate, ReadsIsoFormsAndKeepsTheirOffset) {
  struct Case {
    const char* value;
    const char* format;
    const char* expected;
  };
  // clang-format off
  const std::vector<Case> cases = {
      {"2024-03-05T12:34:56+09:00", "YYYY-MM-DD HH:mm:ss", "2024-03-05 12:34:56"},
      {"2024-03-05T23:59:59Z", "YYYY-MM-DD HH", "2024-03-05 23"},
      {"2024-03-05T01:02:03.123456-0530", "HHmmss", "010203"},
      {"2024-03-05t01:02:03,5+01", "HH:mm:ss", "01:02:03"},
      {"2024-03-05T01", "HH:mm", "01:00"},
      {"2024-03-05 07:08", "M/D HH:mm", "3/5 07:08"},
      {"2024-03-05T12:34:56", "YYYYMMDD", "20240305"},
      {"  2024-12-31  ", "YY-M-D", "24-12-31"},
      {"2024-02-29", "YYYYY MMM DDD", "2024Y 022 2929"},
      {"0987-01-01", "YYYY", "0987"},
      {"", "YYYY", ""},
      // Unreadable text gives its first ten characters.
      {"2023-02-29T00:00:00", "YYYY", "2023-02-29"},
      {"2024/03/05 12:00", "YYYY", "2024/03/05"},
      {"yesterday", "YYYY", "yesterday"},
      {"2024-03-05T25:00:00Z", "YYYY", "2024-03-05"},
      {"2024-03-05T12:00:00+09:00 extra", "YYYY", "2024-03-05"},
  };
  // clang-format on
  for (const auto& c : cases) {
    EXPECT_EQ(format_date(c.value, c.format), c.expected) << c.value << " / " << c.format;
  }
}

// The name is cut at the first at sign, in normal or full width, unless it stands at the start.
// Tag lists drop repeats after aliases and translations have been applied, so two tags that end in
// the same text print once.
TEST(NamingRender, AuthorsAndTags) {
  const Json at = {{"remove_at_from_username", true}};
  // The alias is trimmed and tags match without regard to case, so "a" and "B" both become "X" and
  // merge into one.
  const Json aliases = {{"tag_aliases", {{{"alias", " X "}, {"tags", {"b", "a"}}}}}};
  // Both rows match the tag "Cat"; the expected "Second" fixes that the later row decides.
  const Json two_rows = {
      {"tag_aliases", {{{"alias", "First"}, {"tags", {"cat"}}}, {{"alias", "Second"}, {"tags", {"CAT"}}}}}};
  // Translations pair with tags by position. The third tag has none, so the list of translations
  // falls back to the tag itself. "dog" equals its translation and prints once.
  const Json translated = {{"tags", {"猫", "dog", "鳥"}}, {"tags_translated", {"cat", "dog"}}};
  // clang-format off
  check_cases({
      {"at sign cuts the name", "{user}", {{"user_name", "Alice@fanbox"}}, at, 0, "", "Alice"},
      {"full-width at sign too", "{user}", {{"user_name", "Bob＠skeb"}}, at, 0, "", "Bob"},
      {"leading at sign kept", "{user}", {{"user_name", "@carol"}}, at, 0, "", "@carol"},
      {"at signs kept when off", "{user}", {{"user_name", "Alice@fanbox"}}, {}, 0, "", "Alice@fanbox"},
      {"display name by user id", "{user}", {}, {{"user_names", {{"7", "Mapped"}, {"8", "Other"}}}}, 0, "", "Mapped"},
      {"empty display name ignored", "{user}", {}, {{"user_names", {{"7", ""}}}}, 0, "", "A"},
      {"aliases merge tags", "{tags}", {{"tags", {"a", "B"}}}, aliases, 0, "", "X"},
      {"later alias row wins", "{tags}", {{"tags", {"Cat"}}}, two_rows, 0, "", "Second"},
      {"tags joined", "{tags}", translated, {}, 0, "", "猫, dog, 鳥"},
      {"tags with translations", "{tags_translate}", translated, {}, 0, "", "猫, cat, dog, 鳥"},
      {"translations only", "{tags_transl_only}", translated, {{"tags_separator", "#"}}, 0, "", "cat#dog#鳥"},
      {"empty separator joins with the default", "{tags}", translated, {{"tags_separator", ""}}, 0, "", "猫, dog, 鳥"},
      {"repeats dropped", "{tags_transl_only}", {{"tags", {"a", "b"}}, {"tags_translated", {"b", ""}}}, {}, 0, "", "b"},
      {"bookmark tags", "{bookmark_tags}", {{"bookmark_tags", {"x", "y"}}}, {{"tags_separator", " "}}, 0, "", "x y"},
      {"first bookmark tag", "{p_tag}-{page_tag}", {{"bookmark_tags", {"x", "y"}}}, {}, 0, "", "x-x"},
      {"tag text is cleaned", "{tags}", {{"tags", {"a/b", "c:d"}}}, {}, 0, "", "a_b, c_d"},
  });
  // clang-format on
}

// Folder settings are rule text themselves: they may hold tokens and sections, which are filled
// for the same work and page. Unlike other empty values, an empty special folder leaves the
// separators beside it, so "x-{r18_g_folder}-y" gives "x--y".
TEST(NamingRender, SpecialFolders) {
  // For page 1 this becomes "A-multi-1"; the blanks at both ends are trimmed.
  const Json multi = {{"multi_image_folder", " {user}-multi[-{p}] "}};
  // Tag and folder are both trimmed and the tag matches in any case, so " CAT " finds "cat" and
  // gives "Cats". The first row matches nothing and must be passed over.
  const Json tag_rows = {
      {"match_tag_folders",
       {{{"tag", "nothing"}, {"folder", "No"}}, {{"tag", " CAT "}, {"folder", " Cats "}}}}};
  // The folder holds a token, so a match gives Favs/100. These rows look at bookmark tags and not
  // at the tags of the work.
  const Json mark_rows = {{"match_bookmark_tag_folders", {{{"tag", "fav"}, {"folder", "Favs/{pid}"}}}}};
  // clang-format off
  check_cases({
      {"multi-page folder is a rule fragment", "{multi_image_folder}/{pid}", kMulti, multi, 1, "", "A-multi-1/100"},
      {"its sections see the page", "{multi_image_folder}/{pid}",
       {{"page_count", 2}}, {{"multi_image_folder", "m[-{p}]"}, {"no_serial_no_multi", true}}, 0, "", "m/100"},
      {"single page: no folder", "{multi_image_folder}/{pid}", {}, multi, 0, "", "100"},
      {"below the minimum pages", "{multi_image_folder}/{pid}", kMulti,
       {{"multi_image_folder", "m"}, {"multi_image_folder_min_pages", 4}}, 0, "", "100"},
      {"R-18 folder", "{r18_g_folder}/{pid}", {{"x_restrict", 2}}, {{"r18_g_folder", "R18"}}, 0, "", "R18/100"},
      {"separators beside an empty folder stay", "x-{r18_g_folder}-y", {}, {{"r18_g_folder", "R18"}}, 0, "", "x--y"},
      {"folder by tag", "{match_tag_folder}/{match_tag_folder2}/{pid}", {{"tags", {"cat"}}}, tag_rows, 0, "",
       "Cats/Cats/100"},
      {"folder by translation", "{match_tag_folder1}/{pid}", {{"tags", {"猫"}}, {"tags_translated", {"Cat"}}},
       tag_rows, 0, "", "Cats/100"},
      {"no folder for other tags", "{match_tag_folder}/{pid}", {{"tags", {"dog"}}}, tag_rows, 0, "", "100"},
      {"folder by bookmark tag", "{match_bookmark_tag_folder2}", {{"bookmark_tags", {"FAV"}}}, mark_rows, 0, "",
       "Favs/100"},
      {"work tags do not count for bookmark folders", "{match_bookmark_tag_folder1}/{pid}", {{"tags", {"fav"}}},
       mark_rows, 0, "", "100"},
  });
  // clang-format on
}

// Removal comes before the test for emptiness, so a name of nothing but emoji takes its separator
// like an absent one. The direct call at the end also checks that a symbol just past the removed
// ranges, U+27C0, stays.
TEST(NamingRender, EmojiRemoval) {
  const Json work = {{"title", "Hi😀 ☀️🇯🇵!"}, {"user_name", "🎨A"}};
  // clang-format off
  check_cases({
      {"removed when on", "{user}/{title}", work, {{"remove_emoji", true}}, 0, "", "A/Hi !"},
      {"kept when off", "{title}", work, {}, 0, "", "Hi😀 ☀️🇯🇵!"},
      {"a value of emoji only is empty", "a-{user}", {{"user_name", "🎉"}}, {{"remove_emoji", true}}, 0, "", "a"},
  });
  // clang-format on
  EXPECT_EQ(remove_emoji("a\u2600b\U0001F300c\U0001FAFFd\uFE0Fe\u27C0"), "abcde\u27C0");
}

TEST(NamingPreview, ReportsPathsWarningsAndErrors) {
  NamingEnv env;
  // Unknown names stay in the path and produce one warning each, in the order of the rule. {ai} is
  // among them because names are case-sensitive.
  Json ok = env.naming.preview("{foo}/{bar}/{pid}-{ai}", make_work());
  EXPECT_EQ(ok,
            Json({{"ok", true},
                  {"path", "{foo}/{bar}/100-{ai}"},
                  {"dir", "{foo}/{bar}"},
                  {"filename", "100-{ai}"},
                  {"warnings",
                   {"未知变量 {foo} 会原样保留", "未知变量 {bar} 会原样保留", "未知变量 {ai} 会原样保留"}}}));
  // Without a slash the folder is empty. The extension may come without its dot.
  Json flat = env.naming.preview("{pid}", make_work(), 0, "png");
  EXPECT_EQ(flat["dir"], "");
  EXPECT_EQ(flat["filename"], "100.png");
  Json failed = env.naming.preview("{foo}{foo}/..", make_work());
  EXPECT_EQ(failed["ok"], true);  // unknown tokens are text, so "{foo}{foo}" is a folder
  // As a section with one unknown name, "[{foo}]" counts as empty and is dropped, and ".." is
  // dropped as well, so no path is left. preview returns this as data and does not throw, and the
  // warnings still come with it.
  failed = env.naming.preview("[{foo}]/..", make_work());
  EXPECT_EQ(
      failed,
      Json({{"ok", false}, {"error", "命名规则渲染结果为空"}, {"warnings", {"未知变量 {foo} 会原样保留"}}}));
  EXPECT_EQ(env.naming.preview("", make_work())["error"], "命名规则为空");
}

TEST(NamingPreview, ValidatesRulesAgainstTheSampleWork) {
  NamingEnv env;
  EXPECT_NO_THROW(env.naming.validate_rule(kDefaultRule));
  // Turns the outcome into text: the message of the ApiError, whose status must be 400, or
  // "accepted" when nothing is thrown.
  auto message = [&](const std::string& rule) {
    try {
      env.naming.validate_rule(rule);
    } catch (const ApiError& e) {
      EXPECT_EQ(e.status(), 400);
      return std::string(e.what());
    }
    return std::string("accepted");
  };
  EXPECT_EQ(message("  "), "命名规则不能为空");
  // The sample work is not an AI work, so {AI} is empty and the rule is refused, although it would
  // render for a work that is one.
  EXPECT_EQ(message("{AI}"), "命名规则无效：命名规则渲染结果为空");
  EXPECT_EQ(message("{foo}"), "accepted");
  EXPECT_EQ(env.naming.render(kDefaultRule, Naming::sample_work(), 1, ".jpg"),
            "pixiv/サンプル作家-654321/123456789_p1-サンプル作品 ～サンプル～.jpg");
}

// The table of variables and the context built for a work must agree in size and order, since the
// loop pairs them by index. A new variable changes the count here and perhaps the last key.
TEST(NamingContext, ListsEveryVariableInTableOrder) {
  NamingEnv env;
  const auto& table = Naming::variables();
  ASSERT_EQ(table.size(), 50u);
  EXPECT_EQ(table.front().key, "id");
  EXPECT_EQ(table.back().key, "match_bookmark_tag_folder2");
  auto context = env.naming.context(Naming::sample_work(), 2);
  // Must hold before the loop, which indexes the table by positions of the context.
  ASSERT_EQ(context.size(), table.size());
  std::map<std::string, std::string> values;
  for (std::size_t i = 0; i < context.size(); ++i) {
    EXPECT_EQ(context[i].first, "{" + std::string(table[i].key) + "}");
    values.insert(context[i]);
  }
  EXPECT_EQ(values["{id}"], "123456789_p2");
  EXPECT_EQ(values["{title}"], "サンプル作品 ～サンプル～");
  EXPECT_EQ(values["{tags_translate}"], "オリジナル, 原创, 女の子, 女孩, 風景, 风景");
  EXPECT_EQ(values["{p_tag}"], "お気に入り");
  EXPECT_EQ(values["{bmk_1000}"], "1000+");
  EXPECT_EQ(values["{date}"], "2024-03-05");
  EXPECT_EQ(values["{series_order}"], "#2");
  EXPECT_EQ(values["{px}"], "1200x1600");
  EXPECT_EQ(values["{human}"], "Human");
  // The sample leaves these empty: it has no upload date, rank or bookmark id, and no task date is
  // passed.
  for (const char* empty :
       {"{upload_date}", "{rank}", "{bmk_id}", "{sl}", "{task_date}", "{AI}", "{age_r}"}) {
    EXPECT_EQ(values[empty], "") << empty;
  }
}

// The limit counts characters, so three of four three-byte characters remain. The cut leaves no
// trailing dot: "abc. . " with limit 4 gives "abc" and not "abc.". COM1 is a reserved device name
// and gets a prefix; COM0 is not. A byte that is not valid UTF-8 becomes U+FFFD.
TEST(NamingSanitize, CleansOneComponent) {
  struct Case {
    // One input is written as two adjacent literals because "\xffb" would be read as a single hex
    // escape.
    std::string input;
    std::size_t limit;
    std::string expected;
  };
  // clang-format off
  const std::vector<Case> cases = {
      {" . a . ", 180, " a "},  // blanks trimmed before dots
      {"abc. . ", 4, "abc"},
      {"aux", 180, "_aux"},
      {"COM0", 180, "COM0"},
      {"COM1", 180, "_COM1"},
      {"name.", 180, "name"},
      {"", 180, "_"},
      {"\u3000", 180, "_"},
      {"ｶﾞ", 180, "ｶﾞ"},                   // half-width forms are already composed
      {"\u304b\u3099", 180, "\u304c"},      // か + combining voiced mark → が
      {"\uF900", 180, "\u8C48"},            // compatibility ideograph → its canonical form
      {"猫猫猫猫", 3, "猫猫猫"},
      {std::string("a\xff" "b"), 180, "a\uFFFDb"},
  };
  // clang-format on
  for (const auto& c : cases) EXPECT_EQ(sanitize_component(c.input, c.limit), c.expected) << c.input;
}

// Rules that come with a request have no length limit: deep nesting must not exhaust the stack,
// and long rules must render (each step is one pass over the text).
TEST(NamingRender, LongRulesFromRequests) {
  NamingEnv env;
  const Json work = make_work();
  const std::size_t depth = 200000;
  // {p} is empty for a single page, so the innermost pair goes while the other brackets stay as
  // text. The rest is cut to 210 characters, 205 of them followed by "-100…".
  std::string nested = std::string(depth, '[') + "{p}" + std::string(depth, ']') + "{pid}";
  std::string path = env.naming.render(nested, work);
  EXPECT_EQ(text::length(path), 210u);
  EXPECT_TRUE(path.starts_with("[[[") && path.ends_with("-100…")) << path.substr(path.size() - 20);

  std::string tokens;
  // {title} is longer than {p} and is filled first; the empty {p} then takes the hyphen, so each
  // folder becomes "xT". Such short folders come out unshortened.
  for (int i = 0; i < 100000; ++i) tokens += "x-{p}{title}/";
  path = env.naming.render(tokens + "{pid}", work);
  EXPECT_TRUE(path.starts_with("xT/xT/") && path.ends_with("/100")) << path.substr(0, 40);

  std::string folders;
  // About 620,000 characters go in. Each folder shrinks from 30 characters to 26, the ellipsis
  // included, which still leaves some 540,000.
  for (int i = 0; i < 20000; ++i) folders += std::string(30, 'f') + "/";
  path = env.naming.render(folders + "{pid}", work, 0, ".jpg");
  // Every folder gives what it can and the path stays over the limit.
  EXPECT_TRUE(path.starts_with(std::string(25, 'f') + "…/")) << path.substr(0, 40);
  EXPECT_TRUE(path.ends_with("/" + std::string(25, 'f') + "…/100.jpg")) << path.substr(path.size() - 40);
}

// The substitution takes short cuts (it visits only tokens present and skips separator removal
// where no separator touches the token); compare it with the literal procedure on random rules.
std::string literal_substitution(std::string text,
                                 const std::vector<std::pair<std::string, std::string>>& context,
                                 const std::vector<std::string>& cleaned_tokens) {
  // Longer tokens are filled first, and the stable sort keeps table order among equal lengths. The
  // order shows in the result, because a value may contain or complete a token that is filled
  // later.
  auto ordered = context;
  std::stable_sort(ordered.begin(), ordered.end(),
                   [](const auto& a, const auto& b) { return a.first.size() > b.first.size(); });
  // One pass from left to right that does not look again at inserted text, so a title of "{title}"
  // is not filled a second time.
  auto replace = [](std::string& s, const std::string& from, const std::string& to) {
    std::string out;
    std::size_t pos = 0;
    for (std::size_t f; (f = s.find(from, pos)) != std::string::npos; pos = f + from.size()) {
      out += s.substr(pos, f - pos);
      out += to;
    }
    s = out + s.substr(pos);
  };
  for (const auto& [token, value] : ordered) {
    if (value.empty()) {
      // The order of these characters decides which neighbour is lost, and for each one the left
      // side is tried before the right. The removal also deletes the token, so nothing is left
      // there for the final replace.
      for (char sep : std::string("-_ ,&#")) {
        replace(text, std::string(1, sep) + token, "");
        replace(text, token + std::string(1, sep), "");
      }
    }
    // Cleaning turns an empty value into "_", which a shorter token filled later can still take as
    // its separator.
    bool cleaned = std::find(cleaned_tokens.begin(), cleaned_tokens.end(), token) != cleaned_tokens.end();
    replace(text, token, cleaned ? sanitize_component(value, 300) : value);
  }
  return text;
}

TEST(NamingRender, MatchesLiteralSubstitutionOnRandomRules) {
  NamingEnv env;
  // The title ends in a hyphen that a later empty token can take, and the empty series title
  // becomes "_" when no separator stands beside it.
  const Json work = make_work({{"title", "ab-"}, {"page_count", 3}, {"series_title", ""}, {"tags", {"x"}}});
  // Broken pieces such as "{p" and "id}" can join into a token, directly or once an empty token
  // between them is gone. No piece holds a bracket or a dot, so sections and dot folders stay
  // outside this comparison.
  const std::vector<std::string> pieces = {"{title}",
                                           "{p}",
                                           "{pid}",
                                           "{id}",
                                           "{series_title}",
                                           "{series_id}",
                                           "{type_novel}",
                                           "{tags}",
                                           "{foo}",
                                           "-",
                                           "_",
                                           " ",
                                           ",",
                                           "&",
                                           "#",
                                           "a",
                                           "{",
                                           "}",
                                           "p",
                                           "id",
                                           "/",
                                           "{p",
                                           "id}",
                                           "{ti",
                                           "tle}"};
  const std::vector<std::string> cleaned = {"{title}", "{series_title}", "{tags}"};
  // A fixed seed gives the same rules on each run, so a failure can be repeated.
  std::mt19937 random(12345);
  for (int round = 0; round < 3000; ++round) {
    std::string rule = "r";  // a leading letter keeps the rule from trimming away
    const int length = 1 + static_cast<int>(random() % 7);
    for (int i = 0; i < length; ++i) rule += pieces[random() % pieces.size()];
    const long long index = static_cast<long long>(random() % 3);
    // Built for the same page as the render below, so both sides work from the same values.
    const auto context = env.naming.context(work, index);
    const std::string substituted = literal_substitution(text::trim(rule), context, cleaned);
    // Path cleaning of these pieces: drop empty parts, clean the rest.
    std::string expected;
    std::size_t start = 0;
    // The bound includes the size so that the text after the last slash is handled; min turns "not
    // found" into the end of the text. For "ra//b" the parts are "ra", an empty one that is
    // skipped, and "b".
    while (start <= substituted.size()) {
      std::size_t end = std::min(substituted.find('/', start), substituted.size());
      std::string part = text::trim(substituted.substr(start, end - start));
      if (!part.empty()) expected += (expected.empty() ? "" : "/") + sanitize_component(part, 300);
      start = end + 1;
    }
    // Holds the path or the error text, so a rule that renders to nothing is compared in the same
    // way as the others.
    std::string actual;
    try {
      actual = env.naming.render(rule, work, index);
    } catch (const ValueError& e) {
      actual = e.what();
    }
    ASSERT_EQ(actual, expected.empty() ? "命名规则渲染结果为空" : expected)
        << "rule " << rule << " index " << index;
  }
}

}  // namespace
}  // namespace nimbrel
