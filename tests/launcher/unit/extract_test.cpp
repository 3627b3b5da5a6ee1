// extractZipBytes over crafted archives, with both readers: every check, the filters,
// modes, and nothing ever written outside the destination.
#include "runtime/extract.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include "errors.hpp"
#include "launcher_test_support.hpp"
#include "zip_builder.hpp"

namespace fs = std::filesystem;

namespace nimbrel::launcher {
namespace {

using testing::modeOf;
using testing::readFile;
using testing::TempDir;
using testing::ZipBuilder;

// Runs the archive tests once per reader: a Reader pairs a printable name with the opener handed
// to extractZipBytes, and the instantiation near the end supplies libzip and inflate. A test
// builds an archive in memory, extracts it into the runtime folder of its own sandbox and inspects
// contents, modes and names there. Refusals go through failure(), which turns the exception into
// text to compare, and expectNothingOutside() then looks for anything beside runtime. cleanName is
// tested apart, since it needs no reader.
struct Reader {
  const char* name;
  ZipOpener open;
};

class Extract : public ::testing::TestWithParam<Reader> {
 protected:
  // The destination is sandbox/runtime; anything that appears beside it escaped.
  fs::path dest() const { return sandbox_ / "runtime"; }

  void extract(ZipBuilder& zip, const EntryFilter& filter = {}) {
    // The vector is a named local so that the pointer given to Bytes stays valid for the whole
    // extraction.
    auto bytes = zip.bytes();
    extractZipBytes(Bytes(bytes.data(), bytes.size()), dest(), filter, GetParam().open);
  }

  // Returning a fixed text when nothing is thrown lets one comparison catch both a wrong message
  // and a missing refusal. Exceptions of other types pass through and fail the test.
  std::string failure(ZipBuilder& zip) {
    try {
      extract(zip);
    } catch (const LauncherError& e) {
      return e.what();
    }
    return "no error";
  }

  void expectNothingOutside() const {
    // Lists only the level just above the destination. If the archive was refused before runtime
    // was created, the loop has nothing to visit and passes.
    for (const auto& entry : fs::directory_iterator(sandbox_.path())) {
      EXPECT_EQ(entry.path().filename(), "runtime") << "written outside: " << entry.path();
    }
  }

  TempDir sandbox_;
};

TEST_P(Extract, WritesFilesKeepingFolders) {
  ZipBuilder zip;
  zip.add("web/index.html", "<html>").add("web/static/app.js", "js", {0100644, false, false});
  extract(zip);
  EXPECT_EQ(readFile(dest() / "web/index.html"), "<html>");
  EXPECT_EQ(readFile(dest() / "web/static/app.js"), "js");
  EXPECT_EQ(modeOf(dest() / "web/index.html") & 0777, 0644u & ~0u);
}

TEST_P(Extract, RefusesIllegalNames) {
  // In a/../../evil the first .. cancels a and the second climbs, leaving ../evil. A lone dot
  // names the destination itself, not a file in it.
  for (const char* name : {"../evil", "/etc/evil", "a/../../evil", "."}) {
    ZipBuilder zip;
    zip.add(name, "x");
    EXPECT_EQ(failure(zip), std::string("非法压缩包路径: ") + name);
  }
  expectNothingOutside();
}

// A file name ends at a NUL for the system: "bin\0x" would have been written as "bin". (libzip
// itself hands out names cut at the NUL, so what it reports is what gets written.)
TEST_P(Extract, RefusesNamesWithNul) {
  if (GetParam().open != openInflateReader) GTEST_SKIP() << "libzip reports the name cut at its NUL";
  ZipBuilder inner;
  // The explicit length keeps the NUL and the x; built from the bare literal, the string would end
  // after bin. The message shows the NUL as a backslash and a zero.
  inner.add(std::string("bin\0x", 5), "x");
  EXPECT_EQ(failure(inner), "非法压缩包路径: bin\\0x");
  EXPECT_FALSE(fs::exists(dest() / "bin"));
  ZipBuilder leading;
  leading.add(std::string("\0tzdata/zones", 13), "x");
  EXPECT_EQ(failure(leading), "非法压缩包路径: \\0tzdata/zones");
  expectNothingOutside();
}

TEST_P(Extract, RefusesEscapesThatCleanToDotDot) {
  // Both names clean to exactly .. with nothing after it, which has a message of its own; names
  // that clean to ../something get the other one.
  for (const char* name : {"..", "a/../.."}) {
    ZipBuilder zip;
    zip.add(name, "x");
    EXPECT_EQ(failure(zip), std::string("压缩包路径逃逸: ") + name);
  }
  expectNothingOutside();
}

TEST_P(Extract, BackslashClimbsFailQuotedAsStored) {
  ZipBuilder leading;
  // Backslashes count as separators in the check, so this is ../evil and the name below cleans to
  // .. as a/../.. does. The message still quotes the stored spelling.
  leading.add("..\\evil", "x");
  EXPECT_EQ(failure(leading), "非法压缩包路径: ..\\evil");
  ZipBuilder inner;
  inner.add("a\\..\\..", "x");
  EXPECT_EQ(failure(inner), "压缩包路径逃逸: a\\..\\..");
  expectNothingOutside();
}

TEST_P(Extract, StopsAtTheFirstBadEntryKeepingEarlierFiles) {
  ZipBuilder zip;
  // Extraction runs in archive order and does not roll back, so a caller that catches the error is
  // left with a partly filled folder.
  zip.add("good.txt", "g").add("../bad", "b").add("later.txt", "l");
  EXPECT_EQ(failure(zip), "非法压缩包路径: ../bad");
  EXPECT_TRUE(fs::exists(dest() / "good.txt"));
  EXPECT_FALSE(fs::exists(dest() / "later.txt"));
  expectNothingOutside();
}

TEST_P(Extract, SkipsSymlinksAndFolders) {
  ZipBuilder zip;
  // The folder entry ../up/ causes no error: folders are skipped before their names are checked,
  // unlike symlinks, whose names are checked first.
  zip.symlink("link", "/etc/passwd").folder("empty/").folder("../up/").add("x/file", "f");
  extract(zip);
  // symlink_status looks at the link itself; plain exists() would follow it and miss a link whose
  // target is absent.
  EXPECT_FALSE(fs::exists(fs::symlink_status(dest() / "link")));
  EXPECT_FALSE(fs::exists(dest() / "empty"));
  EXPECT_EQ(readFile(dest() / "x/file"), "f");
  expectNothingOutside();
}

TEST_P(Extract, SymlinkEntriesAreCheckedBeforeSkipping) {
  ZipBuilder zip;
  zip.symlink("../link", "/etc");
  EXPECT_EQ(failure(zip), "非法压缩包路径: ../link");
}

TEST_P(Extract, ExecutableModes) {
  ::umask(022);
  ZipBuilder zip;
  // The stored mode does not decide alone: TOOL.EXE is stored as 0644 but becomes 0755 for its
  // ending, whatever its case. A stored mode of 0 gives 0644, and a.exe.txt shows that .exe counts
  // only at the end of the name.
  zip.add("bin/TOOL.EXE", "e", {0100644, true, false})
      .add("lib.dll", "d", {0, true, false})
      .add("nimbrel-server", "s", {0100755, true, false})
      .add("web/a.exe.txt", "t", {0, true, false});
  extract(zip);
  EXPECT_EQ(modeOf(dest() / "bin/TOOL.EXE"), 0755u);
  EXPECT_EQ(modeOf(dest() / "lib.dll"), 0644u);
  EXPECT_EQ(modeOf(dest() / "nimbrel-server"), 0755u);
  EXPECT_EQ(modeOf(dest() / "web/a.exe.txt"), 0644u);
  EXPECT_EQ(modeOf(dest() / "bin"), 0755u);
}

TEST_P(Extract, ZoneFilterKeepsTzdataOnly) {
  ZipBuilder zip;
  // The dist-info folder also begins with tzdata, so the filter has to match the folder name with
  // its slash rather than the bare prefix.
  zip.add("tzdata/zones", "Asia/Shanghai\n")
      .add("tzdata/zoneinfo/Asia/Shanghai", "TZif")
      .add("tzdata-2026.6.dist-info/METADATA", "m")
      .add("README", "r");
  extract(zip, zoneFilter);
  EXPECT_TRUE(fs::exists(dest() / "tzdata/zones"));
  EXPECT_TRUE(fs::exists(dest() / "tzdata/zoneinfo/Asia/Shanghai"));
  EXPECT_FALSE(fs::exists(dest() / "tzdata-2026.6.dist-info"));
  EXPECT_FALSE(fs::exists(dest() / "README"));
}

TEST_P(Extract, FfmpegFilterKeepsTheLastMatch) {
  ZipBuilder zip;
  // Both ffmpeg.exe entries map to bin/ffmpeg.exe, so the later one replaces the first; ffplay,
  // ffprobe and the page are dropped.
  zip.add("ffmpeg-9.1/bin/ffmpeg.exe", "first")
      .add("ffmpeg-9.1/bin/ffplay.exe", "p")
      .add("ffmpeg-9.1/bin/ffprobe.exe", "q")
      .add("x/FFMPEG.EXE", "last")
      .add("doc/ffmpeg.html", "h");
  extract(zip, ffmpegFilter);
  EXPECT_EQ(readFile(dest() / "bin/ffmpeg.exe"), "last");
  EXPECT_EQ(modeOf(dest() / "bin/ffmpeg.exe"), 0755u);
  std::size_t files = 0;
  // Adds 1 for each regular file, so the bin folder itself is not counted.
  for (const auto& e : fs::recursive_directory_iterator(dest())) files += e.is_regular_file();
  EXPECT_EQ(files, 1u);
}

TEST_P(Extract, FilterResultsAreCheckedToo) {
  ZipBuilder zip;
  zip.add("a", "x");
  auto bytes = zip.bytes();
  try {
    extractZipBytes(
        Bytes(bytes.data(), bytes.size()), dest(),
        [](const std::string&) {
          // The entry name a is harmless; only the path returned here climbs out. The error still
          // quotes the archive's name, not this one.
          return FilterResult{"../../out", true};
        },
        GetParam().open);
    FAIL();
  } catch (const LauncherError& e) {
    EXPECT_EQ(std::string(e.what()), "非法压缩包路径: a");
  }
  expectNothingOutside();
}

TEST_P(Extract, ChecksumMismatchFails) {
  ZipBuilder zip;
  zip.add("f.txt", std::string(1000, 'z'), {0100644, true, true});
  EXPECT_NE(failure(zip), "no error");
}

TEST_P(Extract, DamagedArchiveFails) {
  // These bytes hold no zip structure at all, so the failure comes without any entry to read.
  std::vector<unsigned char> junk(100, 'x');
  EXPECT_THROW(extractZipBytes(Bytes(junk.data(), junk.size()), dest(), {}, GetParam().open), LauncherError);
}

TEST_P(Extract, ReplacesFilesByRenameAndLeavesIdenticalOnesAlone) {
  ZipBuilder first;
  first.add("server", "v1", {0100755, true, false}).add("same.txt", "same");
  extract(first);
  // Inode numbers reveal how a file was written. The old server file still holds its inode while
  // the new one is being created, so the two must differ; an overwrite in place would keep the
  // number.
  struct stat before {
  }, sameBefore{};
  ::stat((dest() / "server").c_str(), &before);
  ::stat((dest() / "same.txt").c_str(), &sameBefore);

  ZipBuilder second;
  second.add("server", "v2", {0100755, true, false}).add("same.txt", "same");
  extract(second);
  struct stat after {
  }, sameAfter{};
  ::stat((dest() / "server").c_str(), &after);
  ::stat((dest() / "same.txt").c_str(), &sameAfter);
  EXPECT_EQ(readFile(dest() / "server"), "v2");
  EXPECT_NE(before.st_ino, after.st_ino);  // a new file renamed into place, never truncated
  EXPECT_EQ(sameBefore.st_ino, sameAfter.st_ino);
  for (const auto& e : fs::directory_iterator(dest())) {
    // A leftover temporary name would mean that a rename or a clean-up was missed.
    EXPECT_EQ(e.path().filename().string().find(".tmp-"), std::string::npos) << e.path();
  }
}

// The last argument names each instance, so a failing test shows which reader was in use.
INSTANTIATE_TEST_SUITE_P(Readers, Extract,
                         ::testing::Values(Reader{"libzip", openLibzipReader},
                                           Reader{"inflate", openInflateReader}),
                         [](const auto& info) { return std::string(info.param.name); });

// The rules work on text alone. In a/b/../../c each .. cancels the nearest name before it, leaving
// c; a .. with nothing to cancel is kept in a relative path but dropped at the root, so /../a
// becomes /a.
TEST(CleanName, BehavesLikeGoPathClean) {
  EXPECT_EQ(cleanName(""), ".");
  EXPECT_EQ(cleanName("a//b/./c/"), "a/b/c");
  EXPECT_EQ(cleanName("a/../.."), "..");
  EXPECT_EQ(cleanName("../a"), "../a");
  EXPECT_EQ(cleanName("/../a"), "/a");
  EXPECT_EQ(cleanName("a/b/../../c"), "c");
}

}  // namespace
}  // namespace nimbrel::launcher
