/*
 * Checks the text and EPUB output for a novel by comparing the results of novel_txt and novel_epub
 * with expected strings. The fixture sets the global config before a test body runs, because the
 * links in the text output are built on its pixiv address. The EPUB tests read the returned
 * archive back, by position where order matters and by name where content matters. The last test
 * passes complete books to an external checker and is skipped where that checker is not installed.
 */
#include "download/novel_export.hpp"

#include <gtest/gtest.h>

#include <filesystem>

#include "core/config.hpp"
#include "media_test_support.hpp"
#include "pixiv_test_support.hpp"
#include "platform/process.hpp"

namespace fs = std::filesystem;

namespace nimbrel {
namespace {

using testing::read_archive_bytes;
using testing::TempDir;
using testing::tiny_png;
using testing::write_text;

class NovelExport : public ::testing::Test {
 protected:
  void SetUp() override {
    Config cfg;
    cfg.pixiv = "https://www.pixiv.net";
    cfg.referer = cfg.pixiv + "/";
    init_config(cfg);
  }

  // Loses the archive order and the stored flag, and a repeated name keeps its last data. Tests
  // that check order or compression read the archive directly instead.
  static std::map<std::string, std::string> entries(const std::string& epub) {
    std::map<std::string, std::string> out;
    for (auto& e : read_archive_bytes(epub)) out[e.name] = e.data;
    return out;
  }

  // The book's check by epubcheck; empty when it passes.
  static std::string epubcheck_failure(const std::string& epub) {
    // The folder must outlive the java run below, since the checker reads the book from it.
    TempDir dir;
    write_text(dir / "book.epub", epub);
    const auto r = run_process(
        {"java", "-jar", "/usr/share/java/epubcheck.jar", "-q", (dir / "book.epub").string()}, 300);
    // Returns the checker's own output, so that a failed comparison with "" prints its complaints.
    return r.exit_code == 0 ? std::string() : r.out + r.err;
  }
  static bool have_epubcheck() {
    return testing::program_exists("java") && fs::exists("/usr/share/java/epubcheck.jar");
  }
};

const Json kWork = {
    {"id", "140000002"}, {"title", "雨の図書館　第二話"}, {"user_name", "林小雨"}, {"type", 3}};

// Unknown and empty choices fall back to txt. The two-element list needs its parentheses, as the
// macro would otherwise split its arguments at the comma inside the braces.
TEST_F(NovelExport, FormatChoice) {
  using V = std::vector<std::string>;
  EXPECT_EQ(novel_formats("txt"), V{"txt"});
  EXPECT_EQ(novel_formats("epub"), V{"epub"});
  EXPECT_EQ(novel_formats("both"), (V{"txt", "epub"}));
  EXPECT_EQ(novel_formats("pdf"), V{"txt"});
  EXPECT_EQ(novel_formats(""), V{"txt"});
}

// Below the header the text passes through untouched: CR LF, full-width indents and markup all
// stay, and one newline is added at the end.
TEST_F(NovelExport, TextFileKeepsTheTextAsItIs) {
  EXPECT_EQ(novel_txt(kWork, "第一行\r\n　缩进\r\n\r\n<b>&</b>"),
            "雨の図書館　第二話\n\n作者：林小雨\n链接：https://www.pixiv.net/novel/show.php?id=140000002\n\n"
            "第一行\r\n　缩进\r\n\r\n<b>&</b>\n");
  // A missing title or author leaves its line in place but empty, so the output starts with two
  // newlines.
  EXPECT_EQ(novel_txt(Json{{"id", "7"}}, "x"),
            "\n\n作者：\n链接：https://www.pixiv.net/novel/show.php?id=7\n\nx\n");
}

// EPUB wants mimetype as the first entry and uncompressed, so that a reader can recognise the
// format from bytes at a fixed offset.
TEST_F(NovelExport, EpubEntriesInOrderWithTheMimetypeStoredFirst) {
  const auto book = read_archive_bytes(novel_epub(kWork, "x", tiny_png(), ".png"));
  std::vector<std::string> names;
  for (const auto& e : book) names.push_back(e.name);
  EXPECT_EQ(names, (std::vector<std::string>{"mimetype", "META-INF/container.xml", "OEBPS/content.opf",
                                             "OEBPS/nav.xhtml", "OEBPS/chapter.xhtml", "OEBPS/style.css",
                                             "OEBPS/cover.png"}));
  EXPECT_TRUE(book[0].stored);
  EXPECT_EQ(book[0].data, "application/epub+zip");
  for (std::size_t i = 1; i < book.size(); ++i) EXPECT_FALSE(book[i].stored) << book[i].name;
  // Positions follow the name list above: 6 is the cover, 5 the stylesheet.
  EXPECT_EQ(book[6].data, tiny_png());
  EXPECT_EQ(book[5].data,
            "body{font-family:serif;line-height:1.8;margin:1em}h1{font-size:1.4em}"
            ".meta{color:#666;font-size:.9em;margin-bottom:1.5em}");
  EXPECT_NE(book[1].data.find("<rootfile full-path=\"OEBPS/content.opf\" "
                              "media-type=\"application/oebps-package+xml\"/>"),
            std::string::npos);
}

TEST_F(NovelExport, EpubDocuments) {
  // The title holds all five characters that XML reserves, so both text and attribute escaping can
  // be seen in one string.
  const Json work = {{"id", "140000003"}, {"title", "星河 & <夜航> \"的\" '记录'"}, {"user_name", "A&B"}};
  auto doc = entries(novel_epub(work, "x", "", ""));
  const std::string title = "星河 &amp; &lt;夜航&gt; &quot;的&quot; &#x27;记录&#x27;";
  const std::string& opf = doc["OEBPS/content.opf"];
  EXPECT_TRUE(opf.starts_with("<?xml version=\"1.0\" encoding=\"utf-8\"?>\n<package "));
  EXPECT_NE(opf.find("<dc:identifier id=\"bookid\">pixiv-140000003</dc:identifier>"), std::string::npos);
  EXPECT_NE(opf.find("<dc:title>" + title + "</dc:title>"), std::string::npos);
  EXPECT_NE(opf.find("<dc:creator>A&amp;B</dc:creator>"), std::string::npos);
  // A constant time keeps the expected output independent of when the test runs.
  EXPECT_NE(opf.find("<meta property=\"dcterms:modified\">2020-01-01T00:00:00Z</meta>"), std::string::npos);
  // Empty cover data leaves no trace in the manifest. With an empty extension the entry would have
  // been named "OEBPS/cover".
  EXPECT_EQ(opf.find("cover"), std::string::npos);
  EXPECT_FALSE(doc.count("OEBPS/cover"));
  EXPECT_NE(doc["OEBPS/nav.xhtml"].find("<title>目录</title>"), std::string::npos);
  EXPECT_NE(doc["OEBPS/nav.xhtml"].find("<a href=\"chapter.xhtml\">" + title + "</a>"), std::string::npos);
  const std::string& chapter = doc["OEBPS/chapter.xhtml"];
  EXPECT_TRUE(chapter.starts_with("<?xml version=\"1.0\" encoding=\"utf-8\"?>\n<!DOCTYPE html>\n"));
  EXPECT_NE(chapter.find("<title>" + title + "</title>"), std::string::npos);
  EXPECT_NE(chapter.find("<h1>" + title + "</h1>"), std::string::npos);
  EXPECT_NE(chapter.find("<div class=\"meta\">A&amp;B</div>"), std::string::npos);

  // Without a title the id names the book; without an author there is no creator.
  doc = entries(novel_epub(Json{{"id", "9"}}, "x", "", ""));
  // The assignment replaced the map contents that opf and chapter referred to, so entries are
  // looked up again from here on.
  EXPECT_NE(doc["OEBPS/content.opf"].find("<dc:title>9</dc:title>"), std::string::npos);
  EXPECT_EQ(doc["OEBPS/content.opf"].find("dc:creator"), std::string::npos);
  EXPECT_NE(doc["OEBPS/chapter.xhtml"].find("<h1>9</h1>"), std::string::npos);
}

// "IMG" is not a real image, so the media type has to come from the extension. Both JPEG spellings
// give image/jpeg while the entry keeps the spelling it was given.
TEST_F(NovelExport, CoverItemMediaTypes) {
  const std::vector<std::pair<std::string, std::string>> cases = {{".png", "image/png"},
                                                                  {".jpg", "image/jpeg"},
                                                                  {".jpeg", "image/jpeg"},
                                                                  {".gif", "image/gif"},
                                                                  {".webp", "image/webp"}};
  for (const auto& [ext, type] : cases) {
    SCOPED_TRACE(ext);
    auto doc = entries(novel_epub(kWork, "x", "IMG", ext));
    EXPECT_EQ(doc["OEBPS/cover" + ext], "IMG");
    EXPECT_NE(doc["OEBPS/content.opf"].find("<item id=\"cover\" href=\"cover" + ext + "\" media-type=\"" +
                                            type + "\" properties=\"cover-image\"/>"),
              std::string::npos);
  }
}

TEST_F(NovelExport, ParagraphsOnePerTrimmedLine) {
  // Seven paragraphs come out of this: two texts with the full-width indent trimmed, two blank
  // lines as &#160;, "a < b" trimmed and then escaped, "last", and one more &#160; for the empty
  // line after the final newline.
  const std::string text = "第一行\r\n\u3000\u3000开头有全角空格\r\n\r\n\r\n  a < b \t\r\nlast\n";
  const std::string chapter = entries(novel_epub(kWork, text, "", ""))["OEBPS/chapter.xhtml"];
  EXPECT_NE(chapter.find("<div class=\"meta\">林小雨</div>\n"
                         "<p>第一行</p>\n<p>开头有全角空格</p>\n<p>&#160;</p>\n<p>&#160;</p>\n"
                         "<p>a &lt; b</p>\n<p>last</p>\n<p>&#160;</p>\n</body>"),
            std::string::npos)
      << chapter;
  EXPECT_EQ(chapter.find('\r'), std::string::npos);
}

TEST_F(NovelExport, BooksPassEpubcheck) {
  if (!have_epubcheck())
    GTEST_SKIP() << "java or /usr/share/java/epubcheck.jar is missing (package epubcheck)";
  // Every escaped character, a control character, CR LF lines and a PNG cover; then a book with
  // neither title nor author.
  const Json hostile = {
      {"id", "140000003"}, {"title", "星河 & <夜航> \"的\" '记录'"}, {"user_name", "a\"b'c"}};
  // XML 1.0 forbids U+0001 even in escaped form, so the book can pass only if that character is
  // not carried over.
  const std::string text = "一\r\n\u3000二 & <三>\r\n\r\n\r\n\x01控制字符\n";
  EXPECT_EQ(epubcheck_failure(novel_epub(hostile, text, tiny_png(), ".png")), "");
  EXPECT_EQ(epubcheck_failure(novel_epub(Json{{"id", "9"}}, "x", "", "")), "");
}

}  // namespace
}  // namespace nimbrel
