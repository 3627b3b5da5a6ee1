#include "version.hpp"

#include <gtest/gtest.h>

namespace nimbrel::launcher {
namespace {

TEST(SafeVersion, KeepsPlainVersions) {
  EXPECT_EQ(safeVersion("2.0.0-rc_1"), "2.0.0-rc_1");
  // The build's version names the runtime folder as it is.
  EXPECT_EQ(safeVersion(kVersion), kVersion);
}

TEST(SafeVersion, ReplacesOtherCharactersOnePerCharacter) {
  EXPECT_EQ(safeVersion("1.1 beta/2"), "1.1-beta-2");
  EXPECT_EQ(safeVersion("v1:2\\3"), "v1-2-3");
  EXPECT_EQ(safeVersion("版本1.0"), "1.0");      // leading "-" removed
  EXPECT_EQ(safeVersion("1.0版本x"), "1.0--x");  // one "-" per character, not per byte
}

TEST(SafeVersion, TrimsDashesAndDotsAndFallsBackToDev) {
  EXPECT_EQ(safeVersion("..-1.2-.."), "1.2");
  EXPECT_EQ(safeVersion(""), "dev");
  EXPECT_EQ(safeVersion("..."), "dev");
  EXPECT_EQ(safeVersion("中文"), "dev");
}

}  // namespace
}  // namespace nimbrel::launcher
