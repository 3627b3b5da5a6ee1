/*
 * Checks the writing and reading of zip archives: built in memory, packed from files, and
 * extracted into a folder. Results are read back through the helpers of the test support or by
 * listing the extracted files. Extraction is held to one rule throughout: an archive that is
 * refused, for its paths, its claimed size or its damage, leaves no extracted file in the target
 * folder.
 */
#include "core/zip.hpp"

#include <gtest/gtest.h>

#include <filesystem>

#include "core/errors.hpp"
#include "core/files.hpp"
#include "media_test_support.hpp"
#include "test_support.hpp"

namespace fs = std::filesystem;

namespace nimbrel {
namespace {

using testing::files_below;
using testing::read_archive;
using testing::read_archive_bytes;
using testing::TempDir;
using testing::write_text;

TEST(Zip, InMemoryKeepsOrderAndStoresOnlyWhatIsAskedFor) {
  const std::string big(100000, 'x');  // compresses well, so deflate is visible in the sizes
  // The third value asks for the entry to be stored without compression. The entries keep the
  // order given here, so "A/a.txt" stays last and is not sorted to the front.
  const std::string bytes = zip_in_memory(
      {{"mimetype", "application/epub+zip", true}, {"OEBPS/b.txt", big}, {"A/a.txt", "ä ü 中文"}});
  // The first local header's name directly follows the 30-byte header: what EPUB readers sniff.
  EXPECT_EQ(bytes.substr(30, 28), "mimetypeapplication/epub+zip");
  const auto entries = read_archive_bytes(bytes);
  ASSERT_EQ(entries.size(), 3u);
  EXPECT_EQ(entries[0].name, "mimetype");
  EXPECT_TRUE(entries[0].stored);
  EXPECT_EQ(entries[1].name, "OEBPS/b.txt");
  EXPECT_FALSE(entries[1].stored);
  EXPECT_EQ(entries[1].data, big);
  EXPECT_EQ(entries[2].data, "ä ü 中文");
  // The large entry alone is 100000 bytes, so this holds only if it was deflated.
  EXPECT_LT(bytes.size(), 10000u);
}

TEST(Zip, FilesReplaceAnExistingArchiveAndRoundTripThroughExtraction) {
  TempDir dir;
  write_text(dir / "p0.png", "first page");
  write_text(dir / "sub/p1.png", std::string(5000, '\1'));
  write_text(dir / "pack.zip", "not an archive at all");  // replaced, not read
  // The first value is the name inside the archive and the second the file to read, so sub/p1.png
  // is packed as plain p1.png.
  zip_files(dir / "pack.zip", {{"p0.png", dir / "p0.png"}, {"p1.png", dir / "sub/p1.png"}});

  const auto entries = read_archive(dir / "pack.zip");
  ASSERT_EQ(entries.size(), 2u);
  EXPECT_EQ(entries[0].name, "p0.png");
  EXPECT_FALSE(entries[0].stored);
  EXPECT_EQ(entries[1].name, "p1.png");

  // Neither "out" nor "out/frames" exists yet; extraction creates both.
  extract_zip(dir / "pack.zip", dir / "out/frames");
  EXPECT_EQ(files_below(dir / "out"), (std::vector<std::string>{"frames", "frames/p0.png", "frames/p1.png"}));
  EXPECT_EQ(read_file(dir / "out/frames/p0.png"), "first page");
  EXPECT_EQ(read_file(dir / "out/frames/p1.png"), std::string(5000, '\1'));
}

TEST(Zip, ExtractionCreatesFoldersOfNestedEntries) {
  TempDir dir;
  // "d/" is an entry of its own, while "d/e" is known from the path of the file alone and has to
  // be created on the way.
  write_text(dir / "a.zip", zip_in_memory({{"d/", ""}, {"d/e/f.jpg", "F"}, {"g.jpg", "G"}}));
  extract_zip(dir / "a.zip", dir / "t");
  EXPECT_EQ(files_below(dir / "t"), (std::vector<std::string>{"d", "d/e", "d/e/f.jpg", "g.jpg"}));
  EXPECT_EQ(read_file(dir / "t/d/e/f.jpg"), "F");
}

TEST(Zip, EntriesLeavingTheTargetAreRefusedBeforeAnythingIsWritten) {
  TempDir dir;
  fs::create_directories(dir / "outside");
  // A link inside the target that points away from it: resolving follows it.
  fs::create_directories(dir / "t");
  fs::create_directory_symlink(dir / "outside", dir / "t/link");
  const std::string absolute = (dir / "outside/abs.png").string();
  // Names are judged by where they lead. "." and "a/.." lead to the target itself, "../t/../x.png"
  // goes through the target and out again, and "link/x.png" looks harmless until the link is
  // followed. The backslash form is refused too, although on Linux it would be an ordinary file
  // name.
  const std::vector<std::string> hostile = {"../x.png",   absolute, "a/../../x.png", "..\\x.png",
                                            "link/x.png", ".",      "a/..",          "../t/../x.png"};
  for (const auto& name : hostile) {
    SCOPED_TRACE(name);
    // The bad entry stands between two good ones. Extraction that checked each entry just before
    // writing it would leave 000000.jpg behind, so all the names have to be checked first.
    write_text(dir / "bad.zip", zip_in_memory({{"000000.jpg", "ok"}, {name, "evil"}, {"000001.jpg", "ok"}}));
    try {
      extract_zip(dir / "bad.zip", dir / "t");
      ADD_FAILURE() << "extracted";
    } catch (const ValueError& e) {
      EXPECT_EQ(std::string(e.what()), "动图压缩包包含非法路径：" + name);
    }
    // The link made before the loop is still the sole entry, and nothing was written through it.
    EXPECT_EQ(files_below(dir / "t"), std::vector<std::string>{"link"});
    EXPECT_EQ(files_below(dir / "outside"), std::vector<std::string>{});
    EXPECT_FALSE(fs::exists(dir / "x.png"));
  }
}

TEST(Zip, AnEntryClaimingAnAbsurdSizeIsRefusedBeforeAnythingIsWritten) {
  TempDir dir;
  std::string bytes = zip_in_memory({{"000000.jpg", "small"}, {"000001.jpg", std::string(1000, 'z')}});
  // The second central-directory record's uncompressed size (offset 24) claims 3 GiB.
  const auto second = bytes.find("PK\1\2", bytes.find("PK\1\2") + 4);
  ASSERT_NE(second, std::string::npos);
  // Little-endian 0xC0000000 is 3 GiB, while the entry really holds 1000 bytes. The length is
  // given because the string starts with zeros. The refusal therefore rests on the claimed size,
  // before any data is unpacked.
  bytes.replace(second + 24, 4, std::string("\0\0\0\xC0", 4));
  write_text(dir / "bomb.zip", bytes);
  try {
    extract_zip(dir / "bomb.zip", dir / "t");
    ADD_FAILURE() << "extracted";
  } catch (const ValueError& e) {
    EXPECT_STREQ(e.what(), "动图压缩包过大");
  }
  EXPECT_EQ(files_below(dir / "t"), std::vector<std::string>{});
}

TEST(Zip, UnreadableArchivesFailWithAMessage) {
  TempDir dir;
  // Starts with the signature of a local file header, so the first bytes alone do not give it
  // away. A file that does not exist fails with the same type of exception.
  write_text(dir / "junk.zip", "PK\3\4 certainly not a real archive");
  EXPECT_THROW(extract_zip(dir / "junk.zip", dir / "t"), std::runtime_error);
  EXPECT_THROW(extract_zip(dir / "missing.zip", dir / "t"), std::runtime_error);
  EXPECT_EQ(files_below(dir / "t"), std::vector<std::string>{});
}

// An empty archive must still be one that the reader opens, not an empty file or an error.
TEST(Zip, EmptyMemberListsGiveEmptyArchives) {
  TempDir dir;
  EXPECT_TRUE(read_archive_bytes(zip_in_memory({})).empty());
  zip_files(dir / "empty.zip", {});
  EXPECT_TRUE(read_archive(dir / "empty.zip").empty());
}

}  // namespace
}  // namespace nimbrel
