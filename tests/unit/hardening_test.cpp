// Input limits of the HTTP front and the leftovers of an interrupted process: the pure rules.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <string>

#include "core/json.hpp"
#include "download/leftovers.hpp"
#include "http/request.hpp"
#include "server/files.hpp"
#include "test_support.hpp"

namespace nimbrel {
namespace {

// Gives balanced brackets around the inner text: depth 2 with "1" gives [[1]].
std::string nested(std::size_t depth, const std::string& inner = "") {
  return std::string(depth, '[') + inner + std::string(depth, ']');
}

// The limit itself is still accepted and one level more is not. Text that is too deep comes back
// as a discarded value, so callers must test is_discarded before using the result.
TEST(JsonDepth, DeeperThanTheLimitIsInvalid) {
  EXPECT_FALSE(parse_json(nested(kMaxJsonDepth)).is_discarded());
  EXPECT_TRUE(parse_json(nested(kMaxJsonDepth + 1)).is_discarded());
  EXPECT_TRUE(parse_json(nested(100000)).is_discarded());
  // Brackets inside strings, escaped quotes included, are text.
  const std::string in_string =
      "{\"a\": \"" + std::string(1000, '[') + "\\\"" + std::string(1000, '{') + "\"}";
  // A scanner that took the escaped quote for the end of the string would count the thousand
  // braces after it as nesting.
  EXPECT_FALSE(parse_json(in_string).is_discarded());
  // Closing brackets never take the count below zero, so they cannot hide later nesting.
  EXPECT_TRUE(parse_json("]]]]" + nested(kMaxJsonDepth + 1)).is_discarded());
}

// Repeated lengths are accepted only when they agree, and a length together with chunked is
// invalid. Signs and exponents are refused, but leading zeros and outer blanks are not.
TEST(BodyLength, Table) {
  using K = BodyLength::Kind;
  struct Case {
    std::vector<std::string> values;
    bool chunked;
    K kind;
    long long bytes;
  };
  const long long max = 1000;
  // The last value is 2^64 + 17. Arithmetic that wrapped round would read it as 17 and let it
  // through, so overflow must be noticed while the digits are read; such lengths report 0 bytes,
  // while 1001 still fits and is reported.
  const Case cases[] = {
      {{}, false, K::None, 0},
      {{"0"}, false, K::Bytes, 0},
      {{" 17 "}, false, K::Bytes, 17},
      {{"17", "17"}, false, K::Bytes, 17},
      {{"0017"}, false, K::Bytes, 17},
      {{"17", "5"}, false, K::Invalid, 0},
      {{"abc"}, false, K::Invalid, 0},
      {{""}, false, K::Invalid, 0},
      {{"-5"}, false, K::Invalid, 0},
      {{"+5"}, false, K::Invalid, 0},
      {{"1e3"}, false, K::Invalid, 0},
      {{"17"}, true, K::Invalid, 0},
      {{"1001"}, false, K::TooLarge, 1001},
      {{"99999999999999999999"}, false, K::TooLarge, 0},
      {{"18446744073709551633"}, false, K::TooLarge, 0},
  };
  for (const auto& c : cases) {
    const BodyLength got = body_length(c.values, c.chunked, max);
    EXPECT_EQ(got.kind, c.kind) << (c.values.empty() ? "(none)" : c.values.front());
    EXPECT_EQ(got.bytes, c.bytes) << (c.values.empty() ? "(none)" : c.values.front());
  }
}

// In a range, -1 marks the side that was left out: {90, -1} runs to the end and {-1, 5} means the
// last five bytes, 95 to 99. An end past the file is cut back, so {90, 500} gives 10 bytes. A
// start at or past the size, an empty suffix or a reversed range gives 416.
TEST(ByteRange, Table) {
  struct Case {
    RangeSpec range;
    int status;
    std::uint64_t offset, length;
    std::string content_range;
  };
  const Case cases[] = {
      {{0, 9}, 206, 0, 10, "bytes 0-9/100"},       {{90, -1}, 206, 90, 10, "bytes 90-99/100"},
      {{90, 500}, 206, 90, 10, "bytes 90-99/100"}, {{-1, 5}, 206, 95, 5, "bytes 95-99/100"},
      {{-1, 500}, 206, 0, 100, "bytes 0-99/100"},  {{100, -1}, 416, 0, 0, "bytes */100"},
      {{-1, 0}, 416, 0, 0, "bytes */100"},         {{50, 10}, 416, 0, 0, "bytes */100"},
  };
  for (const auto& c : cases) {
    Reply reply;
    reply.file = std::make_shared<FileBody>(-1, 100);
    reply.length = 100;
    apply_byte_range(reply, {c.range});
    EXPECT_EQ(reply.status, c.status) << c.content_range;
    EXPECT_EQ(reply.content_range, c.content_range);
    // For 416 the table's offset and length are only fillers and are not compared.
    if (c.status == 206) {
      EXPECT_EQ(reply.offset, c.offset) << c.content_range;
      EXPECT_EQ(reply.length, c.length) << c.content_range;
    }
  }
  Reply whole;
  whole.file = std::make_shared<FileBody>(-1, 100);
  whole.length = 100;
  // Several ranges at once are not served in parts: the reply stays whole with status 200.
  apply_byte_range(whole, {{0, 1}, {5, 6}});
  EXPECT_EQ(whole.status, 200);
  EXPECT_EQ(whole.length, 100u);
}

// A name needs the leading dot, the known prefix and six characters, then at most one short
// extension. A trailing dot, a ten-letter extension or a slash disqualifies it, so ordinary
// downloads are left alone.
TEST(Leftovers, OnlyOurTemporaryNames) {
  for (const char* name : {".part-Ab3dE9", ".part-Ab3dE9.webm", ".tmp-000000", ".part-zzzzzz.apng"}) {
    EXPECT_TRUE(is_temporary_name(name)) << name;
  }
  for (const char* name :
       {"part-Ab3dE9", ".part-Ab3", ".part-Ab3dE9.", ".part-Ab3dE9.toolongext", "x.part-Ab3dE9",
        ".tmp-abc/de", ".part-Ab3dE9.w/b", "110000001_p0.jpg", ".partial"}) {
    EXPECT_FALSE(is_temporary_name(name)) << name;
  }
}

// The folder b is not in the list, so its temporary stays. "../" would lead to .part-outside above
// the root and must be ignored, while "." stands for the root itself; a folder that does not exist
// is skipped. That leaves two removals.
TEST(Leftovers, RemovedFromTheNamedFoldersOnly) {
  testing::TempDir dir;
  const auto root = dir.path() / "root";
  std::filesystem::create_directories(root / "a");
  std::filesystem::create_directories(root / "b");
  for (const auto& p : {root / "a" / ".part-123456", root / "a" / "kept.jpg", root / ".tmp-abcdef",
                        root / "b" / ".part-654321", dir.path() / ".part-outside"}) {
    std::ofstream(p) << "x";
  }
  EXPECT_EQ(remove_leftover_temporaries(root, {"a", ".", "../", "missing"}), 2u);
  EXPECT_FALSE(std::filesystem::exists(root / "a" / ".part-123456"));
  EXPECT_FALSE(std::filesystem::exists(root / ".tmp-abcdef"));
  EXPECT_TRUE(std::filesystem::exists(root / "a" / "kept.jpg"));
  EXPECT_TRUE(std::filesystem::exists(root / "b" / ".part-654321"));
  EXPECT_TRUE(std::filesystem::exists(dir.path() / ".part-outside"));
}

}  // namespace
}  // namespace nimbrel
