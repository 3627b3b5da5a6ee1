/*
 * Checks the conversion of animated works step by step, from the choice of format to finished
 * files read back by ffprobe and webpmux. The first tests take plain values: a list of frames
 * becomes the text of FFmpeg's concat list, and a format with a quality becomes an argument
 * vector. Later ones call convert_ugoira, which checks the frames, writes frames.txt beside them
 * and runs FFmpeg. The tests of the fixture share one folder of drawn frames and one frame
 * description, made once before the first of them, and they are skipped where ffmpeg or ffprobe is
 * absent.
 */
#include "download/ugoira.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <filesystem>
#include <sstream>

#include "core/files.hpp"
#include "media_test_support.hpp"
#include "pixiv_test_support.hpp"
#include "platform/process.hpp"
#include "settings/settings.hpp"

namespace fs = std::filesystem;

namespace nimbrel {
namespace {

using testing::make_frames;
using testing::program_exists;
using testing::TempDir;
using testing::write_text;

// A null delay leaves the "delay" key out altogether, so a test can tell a frame without a delay
// from one whose delay is 0.
Json frames_json(const std::vector<std::pair<std::string, Json>>& frames) {
  Json out = Json::array();
  for (const auto& [file, delay] : frames) {
    Json f = {{"file", file}};
    if (!delay.is_null()) f["delay"] = delay;
    out.push_back(f);
  }
  return out;
}

// A request outside the known names falls back to webm, the empty one included. Names are compared
// exactly: " mp4" with its leading space is not mp4.
TEST(Ugoira, FormatChoice) {
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"mp4", "mp4"}, {"webm", "webm"},  {"gif", "gif"},  {"apng", "apng"}, {"webp", "webp"},
      {"zip", "zip"}, {"ugoira", "zip"}, {"mkv", "webm"}, {"", "webm"},     {" mp4", "webm"}};
  for (const auto& [requested, format] : cases) EXPECT_EQ(ugoira_format(requested), format) << requested;
}

// Delays are milliseconds and durations seconds with four decimals. A delay of 0 is read as 40 ms
// and gives 0.0400, while 5 is raised to the floor of 10 ms and gives 0.0100. The last file is
// listed again without a duration because the concat demuxer may otherwise not honour the duration
// of the final entry.
TEST(Ugoira, FrameListDurationsAndTheRepeatedLastFile) {
  const fs::path dir = "/tmp/frames";
  EXPECT_EQ(ugoira_frame_list(frames_json({{"a.jpg", 0}, {"b.jpg", 5}, {"c.jpg", 100}}), dir),
            "file '/tmp/frames/a.jpg'\nduration 0.0400\n"
            "file '/tmp/frames/b.jpg'\nduration 0.0100\n"
            "file '/tmp/frames/c.jpg'\nduration 0.1000\n"
            "file '/tmp/frames/c.jpg'\n");
  // Missing, text and odd delays; a quote in the folder's name.
  EXPECT_EQ(
      ugoira_frame_list(frames_json({{"0.jpg", nullptr}, {"1.jpg", "80"}, {"2.jpg", 1234}, {"3.jpg", 9}}),
                        "/tmp/it's"),
      "file '/tmp/it'\\''s/0.jpg'\nduration 0.0400\n"
      "file '/tmp/it'\\''s/1.jpg'\nduration 0.0800\n"
      "file '/tmp/it'\\''s/2.jpg'\nduration 1.2340\n"
      "file '/tmp/it'\\''s/3.jpg'\nduration 0.0100\n"
      "file '/tmp/it'\\''s/3.jpg'\n");
}

// FFmpeg resolves relative entries against the folder of the list, not the working directory, so a
// relative frames folder has to be made absolute first. The first seven characters are "file '"
// and the root of the current path.
TEST(Ugoira, FrameListPathsAreAbsolute) {
  const std::string list = ugoira_frame_list(frames_json({{"a.jpg", 50}}), "rel/frames");
  EXPECT_EQ(list.substr(0, 7), "file '" + fs::current_path().string().substr(0, 1));
  EXPECT_NE(list.find((fs::current_path() / "rel/frames/a.jpg").string()), std::string::npos);
}

TEST(Ugoira, CommandLines) {
  const std::vector<std::string> head = {"ffmpeg", "-hide_banner", "-loglevel", "error", "-y",           "-f",
                                         "concat", "-safe",        "0",         "-i",    "/s/frames.txt"};
  // Rounds both sides down to even numbers, as yuv420p needs: 301 x 201 becomes 300 x 200.
  const std::string s = "scale=trunc(iw/2)*2:trunc(ih/2)*2";
  struct Case {
    std::string format;
    int crf;
    std::vector<std::string> args;
  };
  // The quality number means different things per format. mp4 and webm pass it on as -crf, gif and
  // apng ignore it, and webp turns it into 100 minus the value: 23 gives 77, 51 gives 49 and 0
  // gives 100.
  const std::vector<Case> cases = {
      {"mp4",
       23,
       {"-vf", s, "-c:v", "libx264", "-preset", "veryfast", "-crf", "23", "-pix_fmt", "yuv420p", "-movflags",
        "+faststart"}},
      {"webm", 30, {"-vf", s, "-c:v", "libvpx-vp9", "-crf", "30", "-b:v", "0", "-pix_fmt", "yuv420p"}},
      {"gif", 23, {"-vf", s + ",split[a][b];[a]palettegen[p];[b][p]paletteuse", "-loop", "0"}},
      {"apng", 23, {"-vf", s, "-plays", "0", "-f", "apng"}},
      {"webp", 23, {"-vf", s, "-loop", "0", "-c:v", "libwebp_anim", "-lossless", "0", "-q:v", "77"}},
      {"webp", 51, {"-vf", s, "-loop", "0", "-c:v", "libwebp_anim", "-lossless", "0", "-q:v", "49"}},
      {"webp", 0, {"-vf", s, "-loop", "0", "-c:v", "libwebp_anim", "-lossless", "0", "-q:v", "100"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.format + " " + std::to_string(c.crf));
    auto expected = head;
    expected.insert(expected.end(), c.args.begin(), c.args.end());
    // The output path is an argument of its own and never passes through a shell, so its quote
    // stays unescaped, unlike in the frame list.
    expected.push_back("/out/it's.x");
    EXPECT_EQ(ugoira_command("ffmpeg", "/s/frames.txt", "/out/it's.x", c.format, c.crf), expected);
  }
  // The fallback to webm belongs to ugoira_format alone. ugoira_command throws for a name it does
  // not know, so callers have to choose the format first.
  try {
    ugoira_command("ffmpeg", "/s/frames.txt", "/o", "mkv", 23);
    ADD_FAILURE();
  } catch (const std::runtime_error& e) {
    EXPECT_STREQ(e.what(), "不支持的动图格式：mkv");
  }
}

// 0 is a value of the key's range (lossless), not "unset": the stored value is used as it is.
TEST(Ugoira, CrfSettingZeroMeansTwentyThree) {
  TempDir dir;
  Settings settings(dir / "settings.json", dir / "backups");
  // Nothing has been stored yet, so this is the default.
  EXPECT_EQ(ugoira_crf(settings), 23);
  // Pairs of stored setting and resulting quality. A stored 0 comes out as 23, 1 and 51 come out
  // unchanged, and 99 is accepted by the update but ends at 51.
  const std::vector<std::pair<int, int>> cases = {{0, 23}, {23, 23}, {1, 1}, {51, 51}, {99, 51}};
  for (const auto& [setting, crf] : cases) {
    ASSERT_TRUE(settings.update({{"ugoira_crf", setting}}).errors.empty());
    EXPECT_EQ(ugoira_crf(settings), crf) << setting;
  }
  // The loop ended on 99, so 0 is stored again before the command lines are built. Both formats
  // must then start from 23: mp4 shows it directly, webp as 100 - 23 = 77.
  ASSERT_TRUE(settings.update({{"ugoira_crf", 0}}).errors.empty());
  const auto mp4 = ugoira_command("ffmpeg", "l", "o", "mp4", ugoira_crf(settings));
  EXPECT_EQ(*(std::find(mp4.begin(), mp4.end(), "-crf") + 1), "23");
  const auto webp = ugoira_command("ffmpeg", "l", "o", "webp", ugoira_crf(settings));
  EXPECT_EQ(*(std::find(webp.begin(), webp.end(), "-q:v") + 1), "77");
}

// Each name is checked before FFmpeg starts. The file outside the frames folder and the one with a
// line break in its path do exist on disk, so a bare existence test would let them through, and
// the line break would start a second "file" line in the list.
TEST(Ugoira, ConversionRefusesMissingFrames) {
  TempDir dir;
  write_text(dir / "frames/000000.jpg", "not looked at");
  write_text(dir / "frames/x\nfile '/etc/passwd", "a name an archive can carry");
  write_text(dir / "secret.jpg", "outside the frames folder");
  fs::create_directories(dir / "frames/folder.jpg");
  struct Case {
    Json meta;
    std::string message;
  };
  // In the third case 000000.jpg is there, so the message names 000001.jpg, the one that is not. A
  // folder is no frame either, and an empty name would resolve to the frames folder itself.
  const std::vector<Case> cases = {
      {Json::object(), "动图没有帧数据"},
      {{{"frames", Json::array()}}, "动图没有帧数据"},
      {{{"frames", frames_json({{"000000.jpg", 40}, {"000001.jpg", 40}})}}, "缺少动图帧：000001.jpg"},
      {{{"frames", frames_json({{"../secret.jpg", 40}})}}, "缺少动图帧：../secret.jpg"},
      {{{"frames", frames_json({{"folder.jpg", 40}})}}, "缺少动图帧：folder.jpg"},
      {{{"frames", frames_json({{"", 40}})}}, "缺少动图帧："},
      {{{"frames", frames_json({{"x\nfile '/etc/passwd", 40}})}}, "缺少动图帧：x\nfile '/etc/passwd"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.meta.dump());
    try {
      convert_ugoira(c.meta, dir / "frames", dir / "out/x.gif", "gif", 23);
      ADD_FAILURE();
    } catch (const std::runtime_error& e) {
      EXPECT_EQ(std::string(e.what()), c.message);
    }
    // The refusal comes before the output folder is created, so a failed conversion leaves no
    // trace there.
    EXPECT_FALSE(fs::exists(dir / "out"));
  }
}

// Real FFmpeg conversions of frames that FFmpeg drew itself, judged by ffprobe (webpmux for WebP,
// which Debian's FFmpeg cannot decode when animated).
class UgoiraConversion : public ::testing::Test {
 protected:
  // Runs once for the whole suite. Without the programs dir_ stays null, which SetUp takes as the
  // sign to skip each test. The odd size of 301 x 201 makes the rounding to even sides visible,
  // and the delays add up to 360 ms.
  static void SetUpTestSuite() {
    if (!program_exists("ffmpeg") || !program_exists("ffprobe")) return;
    dir_ = new TempDir;
    const auto names = make_frames(dir_->path() / "frames", 4, 301, 201);
    meta_ = {{"frames", frames_json({{names[0], 80}, {names[1], 80}, {names[2], 80}, {names[3], 120}})}};
  }
  static void TearDownTestSuite() {
    delete dir_;
    dir_ = nullptr;
  }
  void SetUp() override {
    if (!dir_) GTEST_SKIP() << "ffmpeg/ffprobe are not installed (tools/install-deps.sh)";
  }

  struct Probe {
    int width = 0, height = 0, frames = 0;
    double end = 0;  // last frame's time plus its duration
  };
  // Reads size, frame count and end time from ffprobe's CSV output. With concat set, the file is a
  // frame list instead of a video and needs the same demuxer options as the conversion.
  static Probe probe(const fs::path& file, bool concat = false) {
    std::vector<std::string> cmd = {"ffprobe", "-v", "error"};
    if (concat) cmd.insert(cmd.end(), {"-f", "concat", "-safe", "0"});
    cmd.insert(cmd.end(),
               {"-select_streams", "v:0", "-show_entries", "stream=width,height", "-show_entries",
                "frame=best_effort_timestamp_time,pkt_duration_time", "-of", "csv=p=0", file.string()});
    const auto r = run_process(cmd, 60);
    EXPECT_EQ(r.exit_code, 0) << r.err;
    Probe p;
    std::istringstream lines(r.out);
    for (std::string line; std::getline(lines, line);) {
      double a = 0, b = 0;
      if (std::sscanf(line.c_str(), "%lf,%lf", &a, &b) != 2) continue;
      // The stream's row holds whole numbers such as "300,200", while frame rows hold times with
      // decimals such as "0.080000,0.080000". The decimal point is what tells them apart, and rows
      // without two numbers were skipped above.
      if (line.find('.') == std::string::npos) {
        p.width = static_cast<int>(a);
        p.height = static_cast<int>(b);
      } else {
        ++p.frames;
        // The maximum is kept rather than the last row, so the result does not depend on the order
        // of the frames.
        p.end = std::max(p.end, a + b);
      }
    }
    return p;
  }

  static TempDir* dir_;
  static Json meta_;
};
TempDir* UgoiraConversion::dir_ = nullptr;
Json UgoiraConversion::meta_;

TEST_F(UgoiraConversion, EveryFormatIsEvenSizedAndLastsAsLongAsItsFrames) {
  const fs::path frames = dir_->path() / "frames";
  // Seconds: 0.08 three times plus 0.12 make 0.36.
  const double total = 0.36, longest = 0.12;
  for (const std::string format : {"mp4", "webm", "gif", "apng"}) {
    SCOPED_TRACE(format);
    const fs::path out = dir_->path() / ("out/new folder/anim." + format);
    convert_ugoira(meta_, frames, out, format, 23);
    // What the demuxer makes of the same list: the frames every output must at least show.
    const Probe source = probe(frames / "frames.txt", true);
    // Four frames and the repeated last file.
    EXPECT_EQ(source.frames, 5);
    const Probe p = probe(out);
    EXPECT_EQ(p.width, 300);
    EXPECT_EQ(p.height, 200);
    EXPECT_GE(p.frames, source.frames);
    EXPECT_LE(p.frames, static_cast<int>(std::ceil(p.end * 25)) + 1);  // no more than FFmpeg's 25 fps
    // The repeated last file may add up to one more frame's length, so an end between 0.235 and
    // 0.485 passes.
    EXPECT_NEAR(p.end, total, longest + 0.005);
  }
}

TEST_F(UgoiraConversion, WebpIsAnAnimationOfTheFrames) {
  if (!program_exists("webpmux")) GTEST_SKIP() << "webpmux is not installed (package webp)";
  const fs::path out = dir_->path() / "anim.webp";
  convert_ugoira(meta_, dir_->path() / "frames", out, "webp", 23);
  const auto r = run_process({"webpmux", "-info", out.string()}, 60);
  ASSERT_EQ(r.exit_code, 0) << r.err;
  EXPECT_NE(r.out.find("Canvas size: 300 x 200"), std::string::npos) << r.out;
  EXPECT_NE(r.out.find("Loop Count : 0"), std::string::npos) << r.out;
  // Frame rows: "  1:   300   200    no  0  0  80  ..." with the duration in milliseconds.
  int frames = 0, duration_ms = 0;
  std::istringstream lines(r.out);
  for (std::string line; std::getline(lines, line);) {
    int no = 0, w = 0, h = 0, x = 0, y = 0, d = 0;
    char alpha[8];
    // A frame row fills all seven fields. Headings and the canvas lines fill fewer and are passed
    // over. The width of 7 leaves room for the terminator in alpha.
    if (std::sscanf(line.c_str(), " %d: %d %d %7s %d %d %d", &no, &w, &h, alpha, &x, &y, &d) == 7) {
      ++frames;
      duration_ms += d;
    }
  }
  // The repeated last file may appear as a fifth frame or be merged into the fourth.
  EXPECT_GE(frames, 4);
  EXPECT_LE(frames, 5);
  EXPECT_NEAR(duration_ms, 360, 120 + 5);
}

// The frame exists, so the check of the names passes and the failure is FFmpeg's own. The message
// must carry some text after its prefix.
TEST_F(UgoiraConversion, FfmpegFailuresCarryTheEndOfItsErrorOutput) {
  TempDir dir;
  write_text(dir / "frames/000000.jpg", "these bytes are no JPEG");
  const Json meta = {{"frames", frames_json({{"000000.jpg", 40}})}};
  try {
    convert_ugoira(meta, dir / "frames", dir / "out/x.mp4", "mp4", 23);
    ADD_FAILURE();
  } catch (const std::runtime_error& e) {
    const std::string message = e.what();
    ASSERT_TRUE(message.starts_with("ffmpeg 转换失败：")) << message;
    EXPECT_GT(message.size(), std::string("ffmpeg 转换失败：").size());
  }
  // The list stays in the frames folder after the failure, with the single frame entered twice:
  // once with its duration and once as the closing entry.
  EXPECT_EQ(read_file(dir / "frames/frames.txt"), "file '" + (dir / "frames/000000.jpg").string() +
                                                      "'\nduration 0.0400\nfile '" +
                                                      (dir / "frames/000000.jpg").string() + "'\n");
}

// The frames are in order, so the conversion gets as far as starting the program, and PATH holds
// no ffmpeg. The error keeps its code as a std::system_error instead of becoming the message of a
// failed conversion.
TEST_F(UgoiraConversion, AMissingFfmpegIsTheSystemsError) {
  testing::ScopedEnv path("PATH", (dir_->path() / "empty").string());
  try {
    convert_ugoira(meta_, dir_->path() / "frames", dir_->path() / "never.gif", "gif", 23);
    ADD_FAILURE();
  } catch (const std::system_error& e) {
    EXPECT_EQ(e.code().value(), ENOENT);
  }
}

}  // namespace
}  // namespace nimbrel
