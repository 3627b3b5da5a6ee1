/*
 * Tests the log's line format, its level filter, rotation by size and the shared setup. The first
 * two tests use a Logger of their own with a file in a temporary folder, while the last goes
 * through setup_logging, which needs init_config first.
 */
#include "core/logger.hpp"

#include <gtest/gtest.h>

#include <regex>

#include "core/config.hpp"
#include "core/files.hpp"
#include "test_support.hpp"

namespace fs = std::filesystem;
using nimbrel::testing::TempDir;

namespace nimbrel {
namespace {

TEST(Logger, LineFormatAndLevelFilter) {
  TempDir tmp;
  Logger log;
  ASSERT_TRUE(log.add_file(tmp / "app.log"));
  log.debug("hidden {}", 1);
  log.info("服务 {}", "启动");
  log.warning("careful");
  std::string content = read_file(tmp / "app.log");
  // Both messages must match a complete line, with milliseconds after a comma; the count of two
  // below shows that neither is missing.
  std::regex line(R"(\d{4}-\d\d-\d\d \d\d:\d\d:\d\d,\d{3} (INFO 服务 启动|WARNING careful)\n)");
  auto begin = std::sregex_iterator(content.begin(), content.end(), line);
  EXPECT_EQ(std::distance(begin, std::sregex_iterator()), 2) << content;
  EXPECT_EQ(content.find("hidden"), std::string::npos);
}

TEST(Logger, RotatesAtTwoMebibytesKeepingThreeBackups) {
  TempDir tmp;
  Logger log;
  ASSERT_TRUE(log.add_file(tmp / "app.log"));
  // Twenty such lines fit into 2 MiB and a twenty-first does not.
  const std::string chunk(100 * 1024, 'x');
  for (int i = 0; i < 100; ++i) log.info("{} {}", i, chunk);  // about 10 MiB: five rotations
  for (const char* name : {"app.log", "app.log.1", "app.log.2", "app.log.3"}) {
    ASSERT_TRUE(fs::exists(tmp / name)) << name;
    // Strictly below the limit, so a file must be rotated before the line that would overfill it.
    EXPECT_LT(fs::file_size(tmp / name), Logger::kMaxBytes) << name;
  }
  EXPECT_FALSE(fs::exists(tmp / "app.log.4"));
  // The newest line is in app.log, whole; the backups hold the older ones in order.
  std::string current = read_file(tmp / "app.log");
  EXPECT_NE(current.find(" INFO 99 x"), std::string::npos);
  EXPECT_EQ(current.back(), '\n');
  EXPECT_EQ(read_file(tmp / "app.log.1").find(" INFO 99 "), std::string::npos);
}

TEST(Logger, SetupTwiceAddsNoSecondOutput) {
  TempDir tmp;
  Config cfg;
  cfg.data_dir = tmp.path();
  cfg.log_dir = tmp / "logs";
  init_config(cfg);
  Logger& first = setup_logging();
  Logger& second = setup_logging();
  EXPECT_EQ(&first, &second);
  second.info("once");
  std::string content = read_file(tmp / "logs/app.log");
  // A second output would write the line twice, and the first and last positions would differ.
  EXPECT_EQ(content.find("once"), content.rfind("once"));
}

}  // namespace
}  // namespace nimbrel
