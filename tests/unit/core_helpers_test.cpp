/*
 * Drives the path, parsing, formatting, JSON and file-writing helpers straight through their edge
 * cases and compares results, fallbacks or exception texts. The value helpers run on literal
 * inputs, while the file tests build real trees, links and files in a TempDir of their own. The
 * failing-write tests look at the disk afterwards as well as at the exception, because a failed
 * write must leave both the old content and a directory free of temporaries.
 */
#include <gtest/gtest.h>
#include <sys/resource.h>
#include <sys/stat.h>

#include <cmath>
#include <csignal>
#include <fstream>
#include <limits>

#include "core/errors.hpp"
#include "core/files.hpp"
#include "core/paths.hpp"
#include "core/text.hpp"
#include "core/values.hpp"
#include "test_support.hpp"

namespace fs = std::filesystem;
using nimbrel::Json;
using nimbrel::testing::TempDir;

namespace nimbrel {
namespace {

TEST(SafeRelpath, NormalisesOrRefuses) {
  struct Case {
    std::string in;
    std::string out;    // expected result, or
    std::string error;  // expected error text
  };
  // Backslashes count as separators, and empty or "." segments vanish, so "a\\b/./c//" becomes
  // "a/b/c". Only a segment that is exactly ".." is refused, which is why "a/..b" passes. The NUL
  // case gives its length explicitly because a plain literal would end at the NUL and arrive as
  // "a".
  const Case cases[] = {
      {"a\\b/./c//", "a/b/c", ""},
      {"/etc/x", "etc/x", ""},
      {"a/..b", "a/..b", ""},
      {" a /b. ", " a /b. ", ""},
      {"C:/x", "", "absolute path not allowed"},
      {"z:", "", "absolute path not allowed"},
      {"a/../b", "", "parent traversal not allowed"},
      {"..", "", "parent traversal not allowed"},
      {"./.", "", "empty path"},
      {"/", "", "empty path"},
      {"", "", "empty path"},
      {std::string("a\0b", 3), "", "NUL byte in path"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.in);
    if (c.error.empty()) {
      EXPECT_EQ(safe_relpath(c.in), c.out);
    } else {
      // EXPECT_THROW cannot compare the message, so the exception is caught by hand, and reaching
      // the next statement counts as a failure.
      try {
        safe_relpath(c.in);
        ADD_FAILURE() << "accepted";
      } catch (const ValueError& e) {
        EXPECT_EQ(std::string(e.what()), c.error);
      }
    }
  }
  EXPECT_THROW(safe_relpath(Json(5)), ValueError);
  EXPECT_THROW(safe_relpath(Json(nullptr)), ValueError);
}

// Turns the outcome of safe_join into a string: empty when the path is accepted, otherwise the
// ValueError text. Other exception types pass through and fail the test.
std::string join_error(const fs::path& root, const std::string& rel) {
  try {
    safe_join(root, rel);
    return "";
  } catch (const ValueError& e) {
    return e.what();
  }
}

TEST(SafeJoin, FollowsSymlinksOnlyWithinTheRoot) {
  TempDir tmp;
  fs::create_directories(tmp / "root/inner");
  fs::create_directories(tmp / "outside");
  std::ofstream(tmp / "outside/secret.txt") << "x";
  std::ofstream(tmp / "root/inner/file.txt") << "y";
  fs::create_directory_symlink(tmp / "outside", tmp / "root/escape");
  fs::create_symlink(tmp / "outside/secret.txt", tmp / "root/secret-link");
  fs::create_symlink(tmp / "root/inner/file.txt", tmp / "root/inner-link");
  fs::path root = tmp / "root";

  // The last component need not exist: the linked folder above it already leads outside. A link
  // that is itself the last component gets a different message.
  EXPECT_EQ(join_error(root, "escape/new.txt"), "path escapes download root");
  EXPECT_EQ(join_error(root, "secret-link"), "symlink escapes download root");
  EXPECT_EQ(join_error(root, "inner-link"), "");
  // Neither a nor b exists yet, so a download may name folders that are still to be created.
  EXPECT_EQ(join_error(root, "a/b/not-yet.txt"), "");
  EXPECT_EQ(join_error(root, "../outside"), "parent traversal not allowed");
  // The joined path is returned, not the resolved one.
  EXPECT_EQ(safe_join(root, "inner-link"), fs::canonical(root) / "inner-link");
  // A root that is itself reached through a link still contains its own files.
  fs::create_directory_symlink(root, tmp / "root-link");
  EXPECT_EQ(join_error(tmp / "root-link", "inner/file.txt"), "");
}

TEST(TolerantReaders, ParseInt) {
  EXPECT_EQ(parse_int(Json(" 42 ")), 42);
  EXPECT_EQ(parse_int(Json("-7")), -7);
  EXPECT_EQ(parse_int(Json("+7")), 7);
  EXPECT_EQ(parse_int(Json(12)), 12);
  // The second argument is the fallback. It is 7 here so that a fallback cannot be mistaken for a
  // parsed value.
  EXPECT_EQ(parse_int(Json("4.2"), 7), 7);
  // A double within range is not taken as an integer even when it is whole, whereas the huge
  // doubles further down saturate.
  EXPECT_EQ(parse_int(Json(30.0), 7), 7);
  EXPECT_EQ(parse_int(Json(true), 7), 7);
  EXPECT_EQ(parse_int(Json(nullptr), 7), 7);
  EXPECT_EQ(parse_int(Json(""), 7), 7);
  EXPECT_EQ(parse_int(Json("1e3"), 7), 7);
  // Integers of any length are integers; beyond 64 bits they saturate, so callers clamp them.
  EXPECT_EQ(parse_int(Json("10000000000000000000000")), std::numeric_limits<long long>::max());
  EXPECT_EQ(parse_int(Json(" -10000000000000000000000 ")), std::numeric_limits<long long>::min());
  EXPECT_EQ(parse_int(Json("9223372036854775807")), std::numeric_limits<long long>::max());
  // This is 2^64 - 1, which fits an unsigned 64-bit value but not a signed one, so it saturates
  // too.
  EXPECT_EQ(parse_int(Json(18446744073709551615ULL)), std::numeric_limits<long long>::max());
  EXPECT_EQ(parse_int(parse_json("10000000000000000000000")), std::numeric_limits<long long>::max());
  EXPECT_EQ(parse_int(parse_json("-1e+22")), std::numeric_limits<long long>::min());
  EXPECT_EQ(parse_int(Json(1e300)), std::numeric_limits<long long>::max());
  EXPECT_EQ(parse_int(Json(std::numeric_limits<double>::infinity()), 7), 7);  // no integer
  // Saturation needs a well-formed integer: the trailing x makes the 401 digits plain text, and
  // the fallback wins.
  EXPECT_EQ(parse_int(Json("1" + std::string(400, '0') + "x"), 7), 7);
  EXPECT_EQ(parse_int(Json("99999999999999999999999"), 7), std::numeric_limits<long long>::max());
  EXPECT_EQ(parse_int(Json("x")), std::nullopt);
}

TEST(TolerantReaders, ParseBool) {
  for (const char* yes : {"1", "true", "YES", " on ", "y"}) EXPECT_TRUE(parse_bool(Json(yes))) << yes;
  // The fallback is true, so a false result proves that the text was read as false. Unknown text
  // such as "2" and the empty string are false as well; only null takes the fallback below.
  for (const char* no : {"", "0", "off", "no", "2"}) EXPECT_FALSE(parse_bool(Json(no), true)) << no;
  EXPECT_FALSE(parse_bool(Json(2), true));
  EXPECT_TRUE(parse_bool(Json(1)));
  EXPECT_TRUE(parse_bool(Json(nullptr), true));
  EXPECT_FALSE(parse_bool(Json(false), true));
}

TEST(TolerantReaders, ParseFloatAndClamp) {
  EXPECT_EQ(parse_float(Json(" 1.5 ")), 1.5);
  EXPECT_EQ(parse_float(Json("2e-1")), 0.2);
  EXPECT_EQ(parse_float(Json(".5")), 0.5);
  EXPECT_EQ(parse_float(Json(3)), 3.0);
  EXPECT_TRUE(std::isinf(*parse_float(Json("-Infinity"))));
  EXPECT_TRUE(std::isnan(*parse_float(Json("nan"))));
  // Each of these has a tempting valid part, such as the 1 in "1e" or "1.2.3", but the whole text
  // must parse or the fallback is returned.
  for (const char* bad : {"", "abc", "0x10", "1e", ".", "1.2.3"}) {
    EXPECT_EQ(parse_float(Json(bad), -1.0), -1.0) << bad;
  }
  EXPECT_EQ(parse_float(Json(true), -1.0), -1.0);
  // NaN compares false with everything, so a plain min and max would give no dependable answer;
  // clamp settles it at the upper bound.
  EXPECT_EQ(clamp(std::numeric_limits<double>::quiet_NaN(), 0.0, 10.0), 10.0);
  EXPECT_EQ(clamp(20LL, 1LL, 8LL), 8);
  EXPECT_EQ(clamp(-3LL, 1LL, 8LL), 1);
}

TEST(Formatting, HumanSize) {
  // Whole bytes show no decimals and larger units show one: 1536 / 1024 gives "1.5 KB". TB is the
  // last unit, so 1024 TB does not roll over to another. Null counts as zero.
  const std::pair<Json, std::string> cases[] = {
      {nullptr, "0 B"}, {0, "0 B"},          {1023, "1023 B"},
      {1536, "1.5 KB"}, {1048576, "1.0 MB"}, {1099511627776.0 * 1024, "1024.0 TB"},
  };
  for (const auto& [in, out] : cases) EXPECT_EQ(human_size(in), out) << in;
}

TEST(Formatting, MaskSecretCountsCharacters) {
  EXPECT_EQ(mask_secret(""), "");
  EXPECT_EQ(mask_secret("abc"), "***");
  EXPECT_EQ(mask_secret("abcdefgh"), "****efgh");
  // Six characters in eighteen bytes: the last four stay and two stars replace the rest. Counting
  // bytes would cut a character apart.
  EXPECT_EQ(mask_secret("甲乙丙丁戊己"), "**丙丁戊己");
  EXPECT_EQ(mask_secret("abcdef", 2), "****ef");
}

TEST(AtomicWrite, WritesOwnerOnlyJsonInOrder) {
  TempDir tmp;
  fs::path target = tmp / "sub/dir/file.json";
  Json data = Json::object();
  // Inserted in reverse alphabetical order, so the expected text also proves that keys keep
  // insertion order.
  data["zeta"] = "中文";
  data["alpha"] = Json::array({1, 2});
  atomic_write_json(target, data);
  EXPECT_EQ(read_file(target), "{\n  \"zeta\": \"中文\",\n  \"alpha\": [\n    1,\n    2\n  ]\n}");
  struct stat st {};
  ASSERT_EQ(::stat(target.c_str(), &st), 0);
  // The mask drops the file type bits and leaves only the permissions.
  EXPECT_EQ(st.st_mode & 0777, 0600);
  EXPECT_EQ(read_json(target), data);
}

TEST(AtomicWrite, FailureKeepsOldFileAndLeavesNoTemporary) {
  TempDir tmp;
  fs::path target = tmp / "settings.json";
  atomic_write_bytes(target, "old");
  // A folder where the file should be makes the final rename fail after the data was written.
  fs::path blocked = tmp / "blocked";
  fs::create_directories(blocked / "inner");
  EXPECT_THROW(atomic_write_bytes(blocked, "new"), std::system_error);
  EXPECT_EQ(read_file(target), "old");
  for (const auto& entry : fs::directory_iterator(tmp.path())) {
    EXPECT_FALSE(entry.path().filename().string().starts_with(".tmp-")) << entry.path();
  }
}

TEST(AtomicWrite, FullDiskLeavesOldFileIntact) {
  // A file size limit makes the write fail midway, as a full disk would.
  TempDir tmp;
  fs::path target = tmp / "data.json";
  atomic_write_bytes(target, "old");
  struct rlimit_guard {
    rlimit saved{};
    rlimit_guard() {
      getrlimit(RLIMIT_FSIZE, &saved);
      rlimit small = saved;
      // Only the soft limit drops, because an unprivileged process could not raise a lowered hard
      // limit again in the destructor. With 16 bytes allowed, the 1000-byte write below cannot
      // finish.
      small.rlim_cur = 16;
      setrlimit(RLIMIT_FSIZE, &small);
      // By default SIGXFSZ ends the process; ignored, it lets the write fail with an error that
      // the code can report.
      std::signal(SIGXFSZ, SIG_IGN);
    }
    ~rlimit_guard() { setrlimit(RLIMIT_FSIZE, &saved); }
  };
  {
    rlimit_guard guard;
    EXPECT_THROW(atomic_write_bytes(target, std::string(1000, 'x')), std::system_error);
  }
  EXPECT_EQ(read_file(target), "old");
  for (const auto& entry : fs::directory_iterator(tmp.path())) {
    EXPECT_FALSE(entry.path().filename().string().starts_with(".tmp-")) << entry.path();
  }
}

TEST(ReadJson, FallsBackOnAnythingUnreadable) {
  TempDir tmp;
  auto write = [&](const std::string& name, const std::string& data) {
    // The temporary stream closes at the end of this statement, so the data is on file before the
    // returned path is read.
    std::ofstream(tmp / name, std::ios::binary) << data;
    return tmp / name;
  };
  Json fallback = "fallback";
  EXPECT_EQ(read_json(tmp / "missing.json", fallback), fallback);
  EXPECT_EQ(read_json(write("broken.json", "{"), fallback), fallback);
  // A lone 0xE9 byte is not valid UTF-8, so the content is rejected although its quotes balance.
  EXPECT_EQ(read_json(write("latin1.json", "\"caf\xe9\""), fallback), fallback);
  EXPECT_EQ(read_json(tmp.path(), fallback), fallback);
  // A file holding null was read successfully, so its null is returned and not the fallback.
  EXPECT_TRUE(read_json(write("null.json", "null"), fallback).is_null());
  EXPECT_EQ(read_json(write("ok.json", "{\"a\": 1}")), Json({{"a", 1}}));
}

TEST(Text, TrimsUnicodeSpaceAndCutsCodePoints) {
  EXPECT_EQ(text::trim("\u3000 标题\t\u00a0"), "标题");
  EXPECT_EQ(text::trim(" \u3000 "), "");
  // Three code points, five bytes: the cut falls after the whole Chinese character.
  EXPECT_EQ(text::cut("ab中文cd", 3), "ab中");
  EXPECT_EQ(text::length("ab中文"), 4u);
  EXPECT_EQ(text::lower("ÀBÇ"), "àbç");
  EXPECT_FALSE(text::is_valid_utf8("\xff"));
  EXPECT_TRUE(text::is_valid_utf8("中文"));
}

TEST(JsonForms, ApiRepliesUseSpacedSeparatorsAndRawUtf8) {
  Json value = Json::object();
  value["ok"] = true;
  value["list"] = Json::array({1, 2.5, "中"});
  // The invalid byte comes out as U+FFFD and infinity as null, so one bad value does not stop a
  // reply from being written.
  value["bad"] = std::string("\xff");
  value["inf"] = std::numeric_limits<double>::infinity();
  EXPECT_EQ(dump_api(value),
            "{\"ok\": true, \"list\": [1, 2.5, \"中\"], \"bad\": \"\xef\xbf\xbd\", \"inf\": null}");
}

}  // namespace
}  // namespace nimbrel
