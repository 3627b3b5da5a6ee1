// download_ugoira and export_novel through a WorkJob against an HTTPS server: what is fetched,
// what lands on disk, what is registered, and that the scratch folder never stays behind.
#include <gtest/gtest.h>

#include <filesystem>

#include "core/errors.hpp"
#include "core/zip.hpp"
#include "download/novel_export.hpp"
#include "download/work_job.hpp"
#include "media_test_support.hpp"
#include "pixiv/client.hpp"
#include "pixiv_test_support.hpp"

namespace fs = std::filesystem;

namespace nimbrel {
namespace {

using testing::files_below;
using testing::make_frames;
using testing::PixivSandbox;
using testing::program_exists;
using testing::read_archive;
using testing::Registration;
using testing::ScopedEnv;
using testing::TempDir;
using testing::TestWorkJob;
using testing::TlsServer;
using testing::write_text;

// Runs the download step against an HTTPS server that plays the image site, with scratch and
// target folders under one temporary directory. A test sets replies, builds a job, runs the step,
// then checks registrations, files and request counts.
class MediaDownload : public ::testing::Test {
 protected:
  // The comma expression creates the tmp folder before TMPDIR points at it, so scratch files land
  // below dir_, where the tests can look for leftovers.
  MediaDownload()
      : sandbox_(server_.origin()),
        tmp_env_("TMPDIR", (fs::create_directories(dir_ / "tmp"), (dir_ / "tmp").string())),
        client_(client_settings(sandbox_.settings())) {}

  // The root does not exist when a test starts and its name has a blank, so the step has to create
  // it.
  std::unique_ptr<TestWorkJob> job(Json options) {
    return std::make_unique<TestWorkJob>(sandbox_.settings(), client_, dir_ / "dl/new folder",
                                         std::move(options), server_.origin() + "/artworks/1");
  }
  // Wraps the body in the error/message/body envelope. The handler holds the serialized text by
  // value because it runs after this method has returned.
  void reply_json(const std::string& path, const Json& body) {
    const std::string reply = Json{{"error", false}, {"message", ""}, {"body", body}}.dump();
    server_.on(path, [reply](const httplib::Request&, httplib::Response& res) {
      res.set_content(reply, "application/json");
    });
  }
  void reply_bytes(const std::string& path, const std::string& bytes, const std::string& type) {
    server_.on(path, [bytes, type](const httplib::Request&, httplib::Response& res) {
      res.set_content(bytes, type);
    });
  }
  // Serves an ugoira whose archive holds `members` and whose metadata lists `frames`.
  void serve_ugoira(const std::vector<ZipMember>& members, const Json& frames) {
    archive_ = zip_in_memory(members);
    reply_json(kMeta, {{"src", server_.origin() + kZip}, {"frames", frames}});
    reply_bytes(kZip, archive_, "application/zip");
  }
  fs::path dl() const { return dir_ / "dl/new folder"; }

  static constexpr const char* kMeta = "/ajax/illust/130000001/ugoira_meta";
  static constexpr const char* kZip = "/img-zip-ugoira/130000001_ugoira600x600.zip";
  // page_count is 4 here while TestWorkJob::destination expects 1, so the step has to hand over a
  // record changed to a single page.
  const Json ugoira_ = {{"id", "130000001"}, {"title", "anim"}, {"type", 2}, {"page_count", 4}};

  // Members are built in this order, and it matters: the sandbox needs the server's origin, TMPDIR
  // needs dir_, and the client needs the sandbox's settings.
  TlsServer server_;
  TempDir dir_;
  PixivSandbox sandbox_;
  ScopedEnv tmp_env_;
  PixivClient client_;
  std::string archive_;
};

void expect_registered(const std::vector<Registration>& got,
                       const std::vector<std::pair<fs::path, bool>>& want) {
  // Leaves the helper on a different count, since the loop indexes `want` by the positions of
  // `got`.
  ASSERT_EQ(got.size(), want.size());
  for (std::size_t i = 0; i < got.size(); ++i) {
    EXPECT_EQ(got[i].path, want[i].first);
    EXPECT_EQ(got[i].downloaded, want[i].second);
    EXPECT_EQ(got[i].size, static_cast<std::int64_t>(fs::file_size(got[i].path)));
  }
}

// Both format names end in one .zip that equals the served archive byte for byte. With "zip" the
// keep setting is on as well, yet a single registration is expected, so the archive is not stored
// twice.
TEST_F(MediaDownload, ArchiveFormatsStoreTheArchiveItselfOnce) {
  serve_ugoira({{"000000.jpg", "a"}, {"000001.jpg", "b"}}, Json::array());
  for (const auto& [format, keep] : {std::pair{"ugoira", false}, std::pair{"zip", true}}) {
    SCOPED_TRACE(format);
    // With overwrite off, the first round's file would otherwise be taken as it is and registered
    // with downloaded = false.
    fs::remove_all(dl());
    sandbox_.set({{"ugoira_keep_zip", keep}});
    auto j = job({{"ugoira_format", format}, {"overwrite", false}});
    download_ugoira(*j, ugoira_);
    expect_registered(j->registered, {{dl() / "130000001.zip", true}});
    EXPECT_EQ(read_file(dl() / "130000001.zip"), archive_);
    EXPECT_EQ(files_below(dl()), std::vector<std::string>{"130000001.zip"});
    EXPECT_EQ(files_below(dir_ / "tmp"), std::vector<std::string>{});
  }
}

// The metadata is still requested once, but the existing file is noticed before the archive
// request and registered as not downloaded.
TEST_F(MediaDownload, AnExistingFileIsTakenWithoutFetchingTheArchive) {
  serve_ugoira({{"000000.jpg", "a"}}, Json::array());
  write_text(dl() / "130000001.webm", "earlier");
  auto j = job({{"ugoira_format", "webm"}, {"overwrite", false}});
  download_ugoira(*j, ugoira_);
  expect_registered(j->registered, {{dl() / "130000001.webm", false}});
  EXPECT_EQ(server_.hits(kMeta), 1);
  EXPECT_EQ(server_.hits(kZip), 0);
  EXPECT_EQ(read_file(dl() / "130000001.webm"), "earlier");
}

TEST_F(MediaDownload, ConversionRegistersTheAnimationThenTheKeptArchive) {
  if (!program_exists("ffmpeg")) GTEST_SKIP() << "ffmpeg is not installed";
  const fs::path frames = dir_ / "drawn";
  const auto names = make_frames(frames, 3, 97, 63);
  std::vector<ZipMember> members;
  Json listed = Json::array();
  // The archive and the frame list share the same names, because a listed frame that the archive
  // lacks is refused.
  for (const auto& name : names) {
    members.push_back({name, read_file(frames / name)});
    listed.push_back({{"file", name}, {"delay", 100}});
  }
  serve_ugoira(members, listed);
  write_text(dl() / "130000001.gif", "replaced: overwrite is on");
  write_text(dl() / "130000001.zip", "replaced whatever overwrite says");
  sandbox_.set({{"ugoira_keep_zip", true}});
  auto j = job({{"ugoira_format", "gif"}, {"overwrite", true}});
  download_ugoira(*j, ugoira_);
  expect_registered(j->registered, {{dl() / "130000001.gif", true}, {dl() / "130000001.zip", true}});
  EXPECT_EQ(read_file(dl() / "130000001.gif").substr(0, 6), "GIF89a");
  EXPECT_EQ(read_file(dl() / "130000001.zip"), archive_);
  EXPECT_EQ(server_.last_request().get_header_value("Referer"), server_.origin() + "/artworks/1");
  EXPECT_EQ(files_below(dir_ / "tmp"), std::vector<std::string>{});
}

TEST_F(MediaDownload, RefusedOrIncompleteUgoirasLeaveNothingBehind) {
  struct Case {
    std::vector<ZipMember> members;
    Json frames;
    bool src;
    std::string message;
  };
  // The first case lists just the good frame, so the refusal comes from the archive's member
  // names. The second lists two frames for one member. The third has a complete archive but gets
  // an empty src below.
  const std::vector<Case> cases = {
      {{{"000000.jpg", "a"}, {"../escape.jpg", "b"}},
       Json::array({{{"file", "000000.jpg"}}}),
       true,
       "动图压缩包包含非法路径：../escape.jpg"},
      {{{"000000.jpg", "a"}},
       Json::array({{{"file", "000000.jpg"}}, {{"file", "000001.jpg"}}}),
       true,
       "缺少动图帧：000001.jpg"},
      {{{"000000.jpg", "a"}}, Json::array({{{"file", "000000.jpg"}}}), false, "动图缺少 zip 地址"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.message);
    serve_ugoira(c.members, c.frames);
    // Replaces the metadata reply that serve_ugoira has just set.
    if (!c.src) reply_json(kMeta, {{"src", ""}, {"frames", c.frames}});
    auto j = job({{"ugoira_format", "gif"}});
    try {
      download_ugoira(*j, ugoira_);
      ADD_FAILURE();
    } catch (const std::exception& e) {
      EXPECT_EQ(std::string(e.what()), c.message);
    }
    EXPECT_TRUE(j->registered.empty());
    // Even the parent of the root is absent, so no target folder may be created before the ugoira
    // has proved usable.
    EXPECT_FALSE(fs::exists(dir_ / "dl"));
    EXPECT_EQ(files_below(dir_ / "tmp"), std::vector<std::string>{});
  }
}

class NovelDownload : public MediaDownload {
 protected:
  std::unique_ptr<TestWorkJob> novel_job(Json options) {
    return std::make_unique<TestWorkJob>(sandbox_.settings(), client_, dl(), std::move(options),
                                         server_.origin() + "/novel/show.php?id=140000002");
  }
  // The record has no page_count, so export_novel has to supply the 1 that
  // TestWorkJob::destination checks.
  Json novel(const std::string& text) const {
    return {{"id", "140000002"},
            {"title", "雨の図書館"},
            {"user_name", "林小雨"},
            {"type", 3},
            {"thumb", server_.origin() + "/c/novel-cover/140000002.png"},
            {"novel_text", text}};
  }
  static constexpr const char* kCover = "/c/novel-cover/140000002.png";
  static constexpr const char* kContent = "/ajax/novel/140000002/content";
};

// The text file is registered before the book. A book without a cover has six entries in the tests
// below, so the cover is the seventh, at index 6.
TEST_F(NovelDownload, BothFormatsTextFirstWithTheCoverInTheBook) {
  reply_bytes(kCover, testing::tiny_png(), "image/png");
  sandbox_.set({{"novel_embed_images", true}});
  auto j = novel_job({{"novel_format", "both"}});
  export_novel(*j, novel("第一行\r\n第二行"));
  expect_registered(j->registered, {{dl() / "140000002.txt", true}, {dl() / "140000002.epub", true}});
  EXPECT_EQ(read_file(dl() / "140000002.txt"), novel_txt(novel(""), "第一行\r\n第二行"));
  const auto book = read_archive(dl() / "140000002.epub");
  ASSERT_EQ(book.size(), 7u);
  EXPECT_EQ(book[6].name, "OEBPS/cover.png");
  EXPECT_EQ(book[6].data, testing::tiny_png());
  EXPECT_EQ(server_.hits(kContent), 0);
  EXPECT_EQ(server_.last_request().get_header_value("Referer"),
            server_.origin() + "/novel/show.php?id=140000002");
}

// The overwrite decision is made per file: the old text is registered as not downloaded, and the
// book is written all the same.
TEST_F(NovelDownload, AnExistingTextFileIsKeptAndTheBookStillWritten) {
  sandbox_.set({{"novel_embed_images", false}});
  write_text(dl() / "140000002.txt", "old");
  auto j = novel_job({{"novel_format", "both"}, {"overwrite", false}});
  export_novel(*j, novel("正文"));
  expect_registered(j->registered, {{dl() / "140000002.txt", false}, {dl() / "140000002.epub", true}});
  EXPECT_EQ(read_file(dl() / "140000002.txt"), "old");
  EXPECT_EQ(read_archive(dl() / "140000002.epub").size(), 6u);  // no cover entry
  EXPECT_EQ(server_.hits(kCover), 0);
}

// A 404 for the cover does not fail the export. The hit count shows that the fetch was tried, and
// six entries show that no cover was added.
TEST_F(NovelDownload, AFailedCoverFetchGivesABookWithoutCover) {
  server_.sequence(kCover, {404}, "gone", "text/html");
  sandbox_.set({{"novel_embed_images", true}, {"retries", 0}});
  auto j = novel_job({{"novel_format", "epub"}});
  export_novel(*j, novel("正文"));
  expect_registered(j->registered, {{dl() / "140000002.epub", true}});
  EXPECT_GE(server_.hits(kCover), 1);
  const auto book = read_archive(dl() / "140000002.epub");
  EXPECT_EQ(book.size(), 6u);
  EXPECT_EQ(book[2].data.find("cover"), std::string::npos);
}

TEST_F(NovelDownload, TextComesFromTheContentRequestWhenTheRecordHasNone) {
  reply_json(kContent, {{"id", "140000002"}, {"content", "取来的正文"}});
  auto j = novel_job({{"novel_format", "txt"}});
  export_novel(*j, novel(""));
  expect_registered(j->registered, {{dl() / "140000002.txt", true}});
  EXPECT_TRUE(read_file(dl() / "140000002.txt").ends_with("\n\n取来的正文\n"));

  reply_json(kContent, {{"id", "140000002"}, {"content", ""}});
  auto empty = novel_job({{"novel_format", "both"}});
  // The first half left a text file here, which would make the final check for an absent folder
  // fail.
  fs::remove_all(dl());
  try {
    export_novel(*empty, novel(""));
    ADD_FAILURE();
  } catch (const std::runtime_error& e) {
    EXPECT_STREQ(e.what(), "小说正文为空或需要登录");
  }
  EXPECT_TRUE(empty->registered.empty());
  EXPECT_FALSE(fs::exists(dl()));
}

}  // namespace
}  // namespace nimbrel
