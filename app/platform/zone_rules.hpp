#pragma once
// The rules of one time zone as a TZif file of the zone database holds them: its recorded
// transitions and, for times after the last one, the rule of its footer ("CET-1CEST,M3.5.0,
// M10.5.0/3"). Where the C library cannot read the database itself (Windows), local time is
// computed from these.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace nimbrel {

struct UtcOffset {
  std::int32_t seconds = 0;  // east of UTC
  bool dst = false;
};

class ZoneRules {
 public:
  // Nothing when `tzif` is not a TZif file we can read.
  static std::optional<ZoneRules> parse(std::string_view tzif);

  UtcOffset offset_at(std::int64_t utc_seconds) const;

 private:
  // A POSIX TZ rule: standard time, and daylight time between two yearly dates.
  struct Footer {
    UtcOffset standard;
    std::optional<UtcOffset> daylight;
    struct Date {
      char kind = 'M';  // 'M' month.week.day, 'J' day 1-365 without Feb 29, 'D' day 0-365
      int month = 0, week = 0, day = 0;
      std::int32_t time = 7200;  // seconds after local midnight
    };
    Date start, end;
  };
  static std::optional<Footer> parse_footer(std::string_view text);
  static std::int64_t transition_in_year(const Footer::Date& date, int year);
  UtcOffset footer_offset(std::int64_t utc_seconds) const;

  std::vector<std::int64_t> transitions_;
  std::vector<std::uint8_t> transition_types_;
  std::vector<UtcOffset> types_;
  std::optional<Footer> footer_;
};

}  // namespace nimbrel
