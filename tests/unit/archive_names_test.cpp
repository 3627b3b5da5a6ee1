/*
 * Checks that a work's id can be read back from the path of a downloaded file. RulePattern inverts
 * one naming rule, so its main test renders works through Naming and expects the id again; other
 * tests feed it names that cannot match or were cut short. ArchiveNames adds pixiv's own file
 * names, side files and a kind, checked against a table of paths.
 */
#include "download/archive_names.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "naming/naming.hpp"
#include "naming/rule_pattern.hpp"
#include "settings/settings.hpp"
#include "test_support.hpp"

namespace nimbrel {
namespace {

using testing::TempDir;

// Works of many shapes, rendered by Naming under a rule and settings, must be read back to their
// id: the pattern is the rule inverted, so the renderer itself is the oracle.
struct RoundTrip {
  const char* rule;
  Json settings = Json::object();
};

// A complete work with chosen keys replaced. The default title ends in a number, so a pattern that
// settles for any digits would return 12 instead of the id.
Json work_of(const std::string& id, const Json& overrides) {
  Json work = {{"id", id},
               {"title", "Title 12"},
               {"type", 0},
               {"user_id", "7"},
               {"user_name", "A"},
               {"page_count", 1},
               {"x_restrict", 0},
               {"tags", {"原创", "風景"}},
               {"series_title", ""},
               {"series_id", nullptr},
               {"create_date", "2024-03-05T12:34:56+09:00"}};
  if (overrides.is_object()) work.update(overrides);  // {} in a case table is null
  return work;
}

TEST(RulePatternTest, ReadsBackWhatTheRuleRendered) {
  const std::vector<RoundTrip> rules = {
      {"pixiv/{user}-{user_id}/{id}-{title}"},
      {"{title}-{id}"},
      {"{user}/{date}/{pid}_{p}"},
      {"{user}/{date}/{pid}_{p}", {{"date_format", "YYYY/MM"}}},  // a date that makes folders
      {"[{series_title}/]{pid}-[{p}]"},
      {"{user}/{multi_image_folder}/{id}", {{"multi_image_folder", "{pid}"}}},
      {"x{AI}{pid}[#{series_order}]{title}"},
      {"{tags}/{bmk_1000}-{page_id} {title}"},
  };
  // The awkward shapes: no title, several pages, a title that itself looks like a name with an id,
  // and a title with characters that would split or break a path.
  const std::vector<Json> works = {
      {},
      {{"title", ""}},
      {{"page_count", 3}},
      {{"title", "99 balloons-12"}, {"series_title", "S"}, {"series_order", 2}, {"series_id", "5"}},
      {{"title", "a/b:c"}, {"user_name", "作者 名"}, {"ai_type", 2}},
  };
  for (const auto& rule : rules) {
    // New settings for each rule, so a date format set for one does not carry over to the next.
    TempDir dir;
    Settings settings{dir / "settings.json", dir / "backups"};
    if (!rule.settings.empty()) {
      ASSERT_TRUE(settings.update(rule.settings).errors.empty());
    }
    const Naming naming(settings);
    const RulePattern pattern(rule.rule);
    ASSERT_TRUE(pattern.usable()) << rule.rule;
    // Raised before use, so the works get 31416 to 31420. Under "{title}-{id}" the fourth gives
    // "99 balloons-12-31419", where 12 would be the wrong answer.
    long long id = 31415;
    for (const auto& overrides : works) {
      const Json work = work_of(std::to_string(++id), overrides);
      // Three pages mean pages 0, 1 and 2, which must all lead to the same id.
      for (long long page = 0; page < work["page_count"].get<long long>(); ++page) {
        // Below the download root, under the sub-folder a task may add.
        const std::string path = "Pixiv/sub/" + naming.render(rule.rule, work, page);
        EXPECT_EQ(pattern.match(path), std::to_string(id)) << rule.rule << " → " << path;
      }
    }
  }
}

TEST(RulePatternTest, RefusesNamesTheRuleCannotMake) {
  const RulePattern pattern("pixiv/{user}-{user_id}/{id}-{title}");
  // Near misses: no number, a letter before the number, a wrong folder, no folder, and an empty
  // id.
  for (const char* path : {"pixiv/A-7/cover", "pixiv/A-7/x100-T", "notes/100-T", "100-T", "pixiv/A-7/-T"})
    EXPECT_EQ(pattern.match(path), "") << path;
  // Without an id in the rule the pattern is unusable and matches nothing, even where the name
  // holds a likely number.
  EXPECT_FALSE(RulePattern("{user}/{title}").usable());
  EXPECT_EQ(RulePattern("{user}/{title}").match("A/100-T"), "");
}

TEST(RulePatternTest, FindsTheIdOfANameTheLengthLimitCut) {
  // The limit keeps the id at the end of a shortened name: "…-<id>…".
  EXPECT_EQ(RulePattern("{title}/{title}_{pid}").match("x/TTTTTTTTTT-123…"), "123");
  EXPECT_EQ(RulePattern("{title}").match("TTTTTTTTTT-123_p4…"), "");  // no id in the rule
  // The rule puts the id first but the cut name has it last, and the page suffix after it is not
  // part of it.
  EXPECT_EQ(RulePattern("{id}-{title}").match("a/TTTTTTTTTT-123_p4…"), "123");
}

TEST(ArchiveNamesTest, RecognisesPixivNamesAndTheRuleWithSideFiles) {
  const ArchiveNames names("pixiv/{user}-{user_id}/{id}-{title}");
  struct Case {
    const char* path;
    const char* id;  // empty: not recognised
    // 0 for pictures, 2 for animations, 3 for an EPUB; a .xmp side file takes the kind of the file
    // it describes.
    long long kind;
  };
  // A bare number such as 12345.jpg is too weak a sign to be recognised, and a partial download is
  // refused although the finished name inside it would match.
  const std::vector<Case> cases = {
      {"old/12345_p0.jpg", "12345", 0},
      {"old/12345_p12_master1200.jpg", "12345", 0},
      {"old/12345_p0_square1200.jpg", "12345", 0},
      {"12345_ugoira1920x1080.zip", "12345", 2},
      {"12345_ugoira0.jpg", "12345", 2},
      {"12345_master1200.jpg", "12345", 0},
      {"pixiv/A-7/100-T.jpg", "100", 0},
      {"pixiv/A-7/100_p2-T.png", "100", 0},
      {"pixiv/A-7/100-T.json", "100", 0},
      {"pixiv/A-7/100-T_cover.jpg", "100", 0},
      {"pixiv/A-7/100-T_description.txt", "100", 0},
      {"pixiv/A-7/100-T.webm", "100", 2},
      {"pixiv/A-7/100-T.epub", "100", 3},
      {"pixiv/A-7/100-T.webm.xmp", "100", 2},
      {"old/12345_p1.gif.xmp", "12345", 0},
      {"notes.xmp", "", 0},
      {"12345_px.jpg", "", 0},
      {"12345.jpg", "", 0},
      {"notes.txt", "", 0},
      {"pixiv/A-7/.100-T.jpg.part-1", "", 0},
      {"pixiv/A-7/Thumbs.db", "", 0},
  };
  for (const auto& c : cases) {
    auto found = names.recognise(c.path);
    EXPECT_EQ(found ? found->work_id : "", c.id) << c.path;
    // Refused paths have no kind, so the 0 in their rows is only a filler.
    if (found) {
      EXPECT_EQ(found->kind, c.kind) << c.path;
    }
  }
}

}  // namespace
}  // namespace nimbrel
