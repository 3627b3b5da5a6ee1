/*
 * Covers the making of a CBZ, from escaping text for XML to the finished archive. Works given as
 * JSON go through comic_info_xml, and element() picks single values out of the result; smaller
 * tests pin the rating, language and page name helpers. The last test puts page files in a
 * temporary folder, packs them with write_comic_archive and reads the archive back.
 */
#include "download/comic_archive.hpp"

#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <vector>

#include "core/errors.hpp"
#include "core/xml.hpp"
#include "download/comic_info.hpp"
#include "media_test_support.hpp"
#include "test_support.hpp"

namespace nimbrel {
namespace {

// The text between <name> and </name>, or "(absent)".
std::string element(const std::string& xml, const std::string& name) {
  // The closing bracket is part of the search, so "Page" does not find <PageCount>, but an element
  // with attributes is not found either.
  const auto open = xml.find("<" + name + ">");
  if (open == std::string::npos) return "(absent)";
  // The 2 stands for the angle brackets: for "Title" the text starts 7 characters after the tag
  // does.
  const auto start = open + name.size() + 2;
  return xml.substr(start, xml.find("</" + name + ">", start) - start);
}

// Literals are split after hexadecimal escapes because \x takes every hex digit that follows:
// "\x01b" would be the single character 0x1B. In the last row each byte of the broken sequence
// becomes a replacement character of its own, so E3 81 gives two.
TEST(XmlEscape, KeepsTextReadersCanParse) {
  struct Case {
    const char* name;
    // A std::string, because one input contains a NUL, at which a plain C string would end.
    std::string in;
    std::string out;
  };
  // clang-format off
  const std::vector<Case> cases = {
      {"markup characters", "A & B <c> \"d\" 'e'", "A &amp; B &lt;c&gt; &quot;d&quot; &#x27;e&#x27;"},
      {"an entity is escaped, not kept", "&amp;", "&amp;amp;"},
      {"CJK, kana, hangul and emoji pass", "猫の日常　第1話 고양이 🐱", "猫の日常　第1話 고양이 🐱"},
      {"tab and line ends stay", "a\tb\nc\r\n", "a\tb\nc\r\n"},
      {"C0 controls and DEL go", std::string("a\x01" "b\x08" "c\x1f" "d\x7f" "e") + std::string(1, '\0') + "f", "abcdef"},
      {"C1 controls go", "a\u0085b\u009fc", "abc"},
      {"non-characters go", "a\uFFFEb\uFFFFc", "abc"},
      {"invalid UTF-8 becomes U+FFFD", "a\xff" "b\xe3\x81" "c", "a\uFFFDb\uFFFD\uFFFDc"},
  };
  // clang-format on
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(xml_escape(c.in), c.out);
  }
}

TEST(ComicInfo, EveryFieldEscapedInSchemaOrder) {
  const Json work = {
      {"id", "120000001"},
      {"title", " 猫 & <ねこ> \x01\"日常\" "},
      {"type", 1},
      {"user_name", "林<小雨>"},
      {"description",
       "一行目<br />二行目 &lt;b&gt; &amp; <a href=\"/jump.php?x\">リンク</a>&#x3042;&#12354;\x02"},
      {"create_date", "2024-03-05T12:34:56+09:00"},
      {"tags", {"猫", "漫画", "a,b", "Cat"}},
      {"tags_translated", {"cat", "", "", ""}},
      {"series_id", 5001},
      {"series_title", "猫咪 & 日常"},
      {"series_order", 2},
      {"x_restrict", 1},
  };
  const std::string xml =
      comic_info_xml(work, {{2048, 120, 170}, {1024, 0, 0}}, "https://www.pixiv.net/artworks/120000001");
  // Outer spaces are trimmed and the control character vanishes before the quote.
  EXPECT_EQ(element(xml, "Title"), "猫 &amp; &lt;ねこ&gt; &quot;日常&quot;");
  EXPECT_EQ(element(xml, "Series"), "猫咪 &amp; 日常");
  EXPECT_EQ(element(xml, "Number"), "2");
  // Markup of the description is read as text, and what it says is escaped again.
  EXPECT_EQ(element(xml, "Summary"), "一行目\n二行目 &lt;b&gt; &amp; リンクああ");
  // Month and day are plain numbers without leading zeros: "03" becomes 3.
  EXPECT_EQ(element(xml, "Year") + "-" + element(xml, "Month") + "-" + element(xml, "Day"), "2024-3-5");
  EXPECT_EQ(element(xml, "Writer"), "林&lt;小雨&gt;");
  // Translations beside their tags, each name once (case-blind), a comma never splitting a name.
  EXPECT_EQ(element(xml, "Tags"), "猫, cat, 漫画, a，b");
  EXPECT_EQ(element(xml, "Web"), "https://www.pixiv.net/artworks/120000001");
  EXPECT_EQ(element(xml, "PageCount"), "2");
  // The work names no language; the kana in its text decide.
  EXPECT_EQ(element(xml, "LanguageISO"), "ja");
  EXPECT_EQ(element(xml, "Manga"), "Yes");
  EXPECT_EQ(element(xml, "AgeRating"), "X18+");
  // The second page was given a width and height of 0, which means unknown, so those attributes
  // are left out. Only the first page is marked as the cover.
  EXPECT_NE(xml.find("<Page Image=\"0\" Type=\"FrontCover\" ImageSize=\"2048\" ImageWidth=\"120\" "
                     "ImageHeight=\"170\" />\n    <Page Image=\"1\" ImageSize=\"1024\" />"),
            std::string::npos)
      << xml;
  // A schema-checking reader refuses elements out of the schema's order.
  std::size_t last = 0;
  for (const char* name :
       {"<Title>", "<Series>", "<Number>", "<Summary>", "<Year>", "<Month>", "<Day>", "<Writer>", "<Tags>",
        "<Web>", "<PageCount>", "<LanguageISO>", "<Manga>", "<AgeRating>", "<Pages>"}) {
    const auto at = xml.find(name);
    ASSERT_NE(at, std::string::npos) << name;
    // Each tag is searched from the beginning, so a position that does not grow means the elements
    // are out of order.
    EXPECT_GT(at, last) << name;
    last = at;
  }
}

TEST(ComicInfo, LeavesOutWhatTheWorkDoesNotSay) {
  // Null, empty and absent keys are all treated alike: the element is left out instead of being
  // written empty.
  const Json work = {
      {"id", "1"}, {"title", "Plain"}, {"type", 0}, {"series_id", nullptr}, {"series_title", ""}};
  const std::string xml = comic_info_xml(work, {{1, 0, 0}}, "https://x/artworks/1");
  for (const char* name :
       {"Series", "Number", "Summary", "Year", "Writer", "Tags", "LanguageISO", "AgeRating"})
    EXPECT_EQ(element(xml, name), "(absent)") << name;
  // Manga is written even so, since the work's type settles it: 0 gives No, while the comic above
  // with type 1 gives Yes.
  EXPECT_EQ(element(xml, "Manga"), "No");
}

TEST(ComicInfo, RatingsLanguagesAndPageNames) {
  // An empty rating means there is no AgeRating element to write.
  EXPECT_EQ(comic_age_rating(0), "");
  EXPECT_EQ(comic_age_rating(1), "X18+");
  EXPECT_EQ(comic_age_rating(2), "R18+");

  struct Case {
    Json work;
    std::string language;
  };
  // Kana anywhere in the title or description settle on Japanese and hangul on Korean. Where the
  // script leaves a doubt, the answer is empty rather than a guess.
  const std::vector<Case> languages = {
      {{{"language", "zh-cn"}, {"title", "ねこ"}}, "zh-cn"},  // pixiv's own mark wins
      {{{"title", "猫"}, {"description", "かわいい"}}, "ja"},
      {{{"title", "고양이"}}, "ko"},
      {{{"title", "猫咪日常"}}, ""},  // Han alone: Chinese or Japanese
      {{{"title", "ー・"}}, ""},      // marks both scripts use
  };
  for (const auto& c : languages) EXPECT_EQ(comic_language(c.work), c.language) << c.work.dump();

  // The index counts from 0 and the name from 1. Numbers have at least three digits, and as many
  // as the page total needs: with 1000 pages the first is 0001, so sorting by name keeps the
  // reading order. The extension is put in lower case.
  EXPECT_EQ(comic_page_name(0, 5, "x/120_p0.JPG"), "001.jpg");
  EXPECT_EQ(comic_page_name(41, 120, "x/p.png"), "042.png");
  EXPECT_EQ(comic_page_name(999, 1000, "x/p.webp"), "1000.webp");
  EXPECT_EQ(comic_page_name(0, 1000, "x/p.webp"), "0001.webp");
}

TEST(ComicArchive, PacksWholePagesOnlyAndClearsWhatAKilledRunLeft) {
  testing::TempDir dir;
  const auto archive = dir / "A/100-T.cbz";
  testing::write_text(dir / "A/100_p0-T.png", testing::tiny_png());
  testing::write_text(dir / "A/100_p1-T.jpg", "\xff\xd8 second page \xff\xd9");
  // The archive's name plus a random-looking ending is a leftover to clear; the next file shares
  // the same beginning but must survive.
  testing::write_text(dir / "A/100-T.cbz.Xy12Ab", "half an archive of a killed run");
  testing::write_text(dir / "A/100-T.cbz.notes.txt", "the user's own file");
  const Json work = {{"id", "100"}, {"title", "T"}, {"type", 1}};

  // A page that is missing (or empty) stops the archive before anything is written.
  testing::write_text(dir / "A/100_p2-T.jpg", "");
  // The third page exists but is empty, which counts as missing.
  std::vector<ComicArchivePage> pages = {
      {dir / "A/100_p0-T.png", 1, 1}, {dir / "A/100_p1-T.jpg"}, {dir / "A/100_p2-T.jpg"}};
  try {
    write_comic_archive(archive, work, pages, "https://x/artworks/100");
    // Reached only if nothing was thrown, so a silent success fails the test.
    ADD_FAILURE() << "packed a missing page";
  } catch (const ValueError& e) {
    // Pages are counted from 1 in the message, so index 2 is reported as 3.
    EXPECT_STREQ(e.what(), "第 3 页缺失，未生成 CBZ");
  }
  EXPECT_FALSE(std::filesystem::exists(archive));

  // Without the empty page the same call must succeed.
  pages.pop_back();
  write_comic_archive(archive, work, pages, "https://x/artworks/100");
  const auto entries = testing::read_archive(archive);
  // Two pages and the metadata, which comes first in the archive.
  ASSERT_EQ(entries.size(), 3u);
  EXPECT_EQ(entries[0].name, "ComicInfo.xml");
  EXPECT_EQ(entries[1].name, "001.png");
  EXPECT_EQ(entries[2].name, "002.jpg");
  EXPECT_EQ(entries[1].data, testing::tiny_png());
  // Stored without compression, since image files are already compressed.
  for (const auto& e : entries) EXPECT_TRUE(e.stored) << e.name;
  EXPECT_FALSE(std::filesystem::exists(dir / "A/100-T.cbz.Xy12Ab"));
  EXPECT_TRUE(std::filesystem::exists(dir / "A/100-T.cbz.notes.txt"));
}

}  // namespace
}  // namespace nimbrel
