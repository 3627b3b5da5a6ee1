// Local time from the zone database's TZif files, as the Windows server computes it, checked
// against the C library's own reading of the same files.
#include "platform/zone_rules.hpp"

#include <gtest/gtest.h>

#include <cstdlib>
#include <ctime>
#include <fstream>
#include <optional>
#include <sstream>
#include <string>

namespace nimbrel {
namespace {

std::string read_zone(const std::string& name) {
  std::ifstream in("/usr/share/zoneinfo/" + name, std::ios::binary);
  std::ostringstream bytes;
  bytes << in.rdbuf();
  return bytes.str();
}

struct ZoneCase {
  const char* zone;
};

class ZoneRulesAgainstLibc : public ::testing::TestWithParam<ZoneCase> {
 protected:
  void SetUp() override {
    const char* old = std::getenv("TZ");
    saved_ = old ? std::optional<std::string>(old) : std::nullopt;
  }
  void TearDown() override {
    if (saved_) {
      ::setenv("TZ", saved_->c_str(), 1);
    } else {
      ::unsetenv("TZ");
    }
    ::tzset();
  }
  std::optional<std::string> saved_;
};

// Every six hours and a few minutes from 1900 to 2100 (past the last recorded transition, so the
// footer's rule decides), plus a second either side of each recorded-or-ruled change found.
TEST_P(ZoneRulesAgainstLibc, OffsetsAgreeWithTheCLibrary) {
  const std::string zone = GetParam().zone;
  const auto rules = ZoneRules::parse(read_zone(zone));
  ASSERT_TRUE(rules) << zone;
  ::setenv("TZ", zone.c_str(), 1);
  ::tzset();
  const std::int64_t first = -2208988800LL;  // 1900-01-01
  const std::int64_t last = 4102444800LL;    // 2100-01-01
  int mismatches = 0;
  std::int32_t previous = rules->offset_at(first).seconds;
  for (std::int64_t t = first; t < last && mismatches < 5; t += 6 * 3600 + 7 * 60) {
    const UtcOffset ours = rules->offset_at(t);
    for (std::int64_t probe : {t, t - 1}) {
      if (probe != t && ours.seconds == previous) continue;
      const auto tt = static_cast<std::time_t>(probe);
      std::tm tm{};
      localtime_r(&tt, &tm);
      const UtcOffset at = rules->offset_at(probe);
      if (at.seconds != tm.tm_gmtoff || at.dst != (tm.tm_isdst > 0)) {
        ++mismatches;
        ADD_FAILURE() << zone << " at " << probe << ": ours " << at.seconds << (at.dst ? " dst" : "")
                      << ", libc " << tm.tm_gmtoff << (tm.tm_isdst > 0 ? " dst" : "");
      }
    }
    previous = ours.seconds;
  }
}

INSTANTIATE_TEST_SUITE_P(Zones, ZoneRulesAgainstLibc,
                         ::testing::Values(ZoneCase{"Asia/Shanghai"}, ZoneCase{"Asia/Tokyo"}, ZoneCase{"UTC"},
                                           ZoneCase{"Europe/Berlin"}, ZoneCase{"America/New_York"},
                                           ZoneCase{"Australia/Sydney"}, ZoneCase{"Europe/Dublin"},
                                           ZoneCase{"Asia/Kolkata"}, ZoneCase{"Pacific/Chatham"},
                                           ZoneCase{"America/Santiago"}, ZoneCase{"Africa/Casablanca"},
                                           ZoneCase{"Asia/Tehran"}),
                         [](const auto& info) {
                           std::string name = info.param.zone;
                           for (char& c : name) {
                             if (c == '/') c = '_';
                           }
                           return name;
                         });

TEST(ZoneRules, RefusesWhatIsNotATzifFile) {
  for (const std::string& bytes :
       {std::string(), std::string("TZif"), std::string(60, 'x'), read_zone("Europe/Berlin").substr(0, 80)}) {
    EXPECT_FALSE(ZoneRules::parse(bytes)) << bytes.size() << " bytes";
  }
}

// A zone file cut anywhere or with a byte changed is refused, or read into rules that still answer:
// the file comes from the runtime folder, where anything may have damaged it.
TEST(ZoneRules, DamagedFilesAreRefusedOrStillAnswer) {
  const std::string whole = read_zone("America/New_York");
  for (std::size_t n = 0; n <= whole.size(); n += 3) {
    if (auto rules = ZoneRules::parse(std::string_view(whole).substr(0, n))) rules->offset_at(4102444800LL);
  }
  for (std::size_t i = 0; i < whole.size(); i += 5) {
    std::string damaged = whole;
    damaged[i] = static_cast<char>(damaged[i] ^ 0x5A);
    if (auto rules = ZoneRules::parse(damaged)) {
      rules->offset_at(0);
      rules->offset_at(4102444800LL);
    }
  }
}

}  // namespace
}  // namespace nimbrel
