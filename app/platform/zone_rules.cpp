/*
 * Turns the bytes of a TZif time zone file into rules that give the UTC offset at any moment.
 * parse checks the header, reads the transition times, their type indexes and the offset types,
 * then hands the POSIX TZ text at the end to parse_footer. offset_at searches that table, and from
 * its last transition on uses the footer, whose two changes are worked out for the year in
 * question. Dates are handled as day numbers counted from 1970-01-01.
 */
#include "platform/zone_rules.hpp"

#include <algorithm>
#include <cctype>

namespace nimbrel {
namespace {

std::uint32_t be32(const unsigned char* p) {
  // Widening before the shift matters: a byte of 0x80 or more shifted by 24 as an int would reach
  // the sign bit.
  return (std::uint32_t{p[0]} << 24) | (std::uint32_t{p[1]} << 16) | (std::uint32_t{p[2]} << 8) | p[3];
}

std::int64_t be64(const unsigned char* p) {
  return static_cast<std::int64_t>((std::uint64_t{be32(p)} << 32) | be32(p + 4));
}

// Days since 1970-01-01 of a date of the proleptic Gregorian calendar, and back (the year only).
std::int64_t days_from_civil(std::int64_t y, unsigned m, unsigned d) {
  // Years are counted from March, so a leap day comes last and month lengths follow one formula.
  // 1970-01-01 becomes year 1969, era 4, day 135080 of the era: 4 * 146097 + 135080 - 719468 = 0.
  y -= m <= 2;
  const std::int64_t era = (y >= 0 ? y : y - 399) / 400;
  const auto yoe = static_cast<unsigned>(y - era * 400);
  const unsigned doy = (153 * (m > 2 ? m - 3 : m + 9) + 2) / 5 + d - 1;
  const unsigned doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
  return era * 146097 + static_cast<std::int64_t>(doe) - 719468;
}

std::int64_t year_of_day(std::int64_t z) {
  z += 719468;
  const std::int64_t era = (z >= 0 ? z : z - 146096) / 146097;
  const auto doe = static_cast<unsigned>(z - era * 146097);
  // Takes the leap days out before dividing by 365. Day 0 has doe 135080, giving yoe 369 and doy
  // 306, which is January, so the year is 369 + 1600 + 1 = 1970.
  const unsigned yoe = (doe - doe / 1460 + doe / 36524 - doe / 146096) / 365;
  const unsigned doy = doe - (365 * yoe + yoe / 4 - yoe / 100);
  const unsigned mp = (5 * doy + 2) / 153;
  const unsigned m = mp < 10 ? mp + 3 : mp - 9;
  return static_cast<std::int64_t>(yoe) + era * 400 + (m <= 2);
}

bool is_leap(std::int64_t y) { return (y % 4 == 0 && y % 100 != 0) || y % 400 == 0; }

// Rounds down where plain division rounds toward zero: second -1 belongs to day -1, not day 0.
std::int64_t floor_div(std::int64_t a, std::int64_t b) {
  return a / b - ((a % b != 0) && ((a < 0) != (b < 0)));
}

// Reads the parts of a POSIX TZ string one at a time.
struct Reader {
  std::string_view s;
  std::size_t i = 0;
  bool done() const { return i >= s.size(); }
  // The '\0' at the end lets take() fail there without a bounds check of its own.
  char peek() const { return done() ? '\0' : s[i]; }
  bool take(char c) {
    if (peek() != c) return false;
    ++i;
    return true;
  }
  std::optional<int> number() {
    if (done() || !std::isdigit(static_cast<unsigned char>(s[i]))) return std::nullopt;
    int n = 0;
    // The cap stops at six digits at most, so n cannot overflow; digits left over stay in the text
    // for the next step to reject.
    while (!done() && std::isdigit(static_cast<unsigned char>(s[i])) && n < 100000)
      n = n * 10 + (s[i++] - '0');
    return n;
  }
  // Skips a zone name without keeping it. The form in angle brackets may hold digits and signs, as
  // in <+03>; a bare name needs at least three letters.
  bool name() {
    if (take('<')) {
      const std::size_t end = s.find('>', i);
      if (end == std::string_view::npos) return false;
      i = end + 1;
      return true;
    }
    const std::size_t start = i;
    while (!done() && std::isalpha(static_cast<unsigned char>(s[i]))) ++i;
    return i - start >= 3;
  }
  // [+-]hh[:mm[:ss]] in seconds.
  std::optional<std::int32_t> clock() {
    const int sign = take('-') ? -1 : (take('+'), 1);
    // Rule times run to 167 hours (a transition late in the week); offsets stay well below that.
    const auto h = number();
    if (!h || *h > 167) return std::nullopt;
    std::int32_t total = *h * 3600;
    if (take(':')) {
      const auto m = number();
      if (!m || *m > 59) return std::nullopt;
      total += *m * 60;
      if (take(':')) {
        const auto sec = number();
        if (!sec || *sec > 59) return std::nullopt;
        total += *sec;
      }
    }
    return sign * total;
  }
};

}  // namespace

std::optional<ZoneRules> ZoneRules::parse(std::string_view tzif) {
  const auto* p = reinterpret_cast<const unsigned char*>(tzif.data());
  const std::size_t size = tzif.size();
  if (size < 44 || tzif.substr(0, 4) != "TZif") return std::nullopt;
  const bool wide = p[4] >= '2';

  std::size_t at = 0;
  auto block_size = [](const unsigned char* h, std::size_t time_bytes) {
    const std::size_t isut = be32(h + 20), isstd = be32(h + 24), leap = be32(h + 28), times = be32(h + 32),
                      types = be32(h + 36), chars = be32(h + 40);
    // The order of the parts after the header: times, type indexes, six-byte types, names, leap
    // seconds, then the two flag lists.
    return times * time_bytes + times + types * 6 + chars + leap * (time_bytes + 4) + isstd + isut;
  };
  std::size_t time_bytes = 4;
  if (wide) {
    // The version 1 block keeps 32-bit times only; the 64-bit block after it is the one to read.
    at = 44 + block_size(p, 4);
    if (at + 44 > size || tzif.substr(at, 4) != "TZif") return std::nullopt;
    time_bytes = 8;
  }
  const unsigned char* h = p + at;
  const std::size_t times = be32(h + 32), types = be32(h + 36);
  const std::size_t block = block_size(h, time_bytes);
  // At least one type must exist, because offset_at falls back to types_.front(). The size check
  // covers the reads below.
  if (types == 0 || at + 44 + block > size) return std::nullopt;

  ZoneRules rules;
  const unsigned char* q = h + 44;
  rules.transitions_.reserve(times);
  for (std::size_t k = 0; k < times; ++k, q += time_bytes) {
    // The 32-bit value passes through a signed type so that times before 1970 stay negative.
    rules.transitions_.push_back(time_bytes == 8 ? be64(q) : static_cast<std::int32_t>(be32(q)));
  }
  for (std::size_t k = 0; k < times; ++k, ++q) {
    // Checked here so that offset_at can index types_ unchecked.
    if (*q >= types) return std::nullopt;
    rules.transition_types_.push_back(*q);
  }
  for (std::size_t k = 0; k < types; ++k, q += 6) {
    rules.types_.push_back({static_cast<std::int32_t>(be32(q)), q[4] != 0});
  }

  if (wide) {
    const std::string_view rest = tzif.substr(at + 44 + block);
    if (rest.size() >= 2 && rest.front() == '\n') {
      const std::size_t end = rest.find('\n', 1);
      // A footer that does not parse is left empty and the table still counts.
      if (end != std::string_view::npos) rules.footer_ = parse_footer(rest.substr(1, end - 1));
    }
  }
  return rules;
}

std::optional<ZoneRules::Footer> ZoneRules::parse_footer(std::string_view text) {
  Reader r{text};
  Footer f;
  if (!r.name()) return std::nullopt;
  const auto std_offset = r.clock();
  if (!std_offset) return std::nullopt;
  // POSIX offsets are positive west of Greenwich, hence the minus: "CET-1" reads as -3600 and is
  // stored as +3600.
  f.standard = {-*std_offset, false};
  if (r.done()) return f;
  if (!r.name()) return std::nullopt;
  // Daylight time is one hour ahead of standard time unless the text gives its own offset.
  UtcOffset daylight{f.standard.seconds + 3600, true};
  if (!r.done() && r.peek() != ',') {
    const auto dst_offset = r.clock();
    if (!dst_offset) return std::nullopt;
    daylight.seconds = -*dst_offset;
  }
  f.daylight = daylight;

  auto date = [&r](Footer::Date& d) {
    if (!r.take(',')) return false;
    std::optional<int> n;
    if (r.take('M')) {
      d.kind = 'M';
      const auto m = r.number();
      const auto w = r.take('.') ? r.number() : std::nullopt;
      const auto wd = r.take('.') ? r.number() : std::nullopt;
      // Weekday 0 is Sunday; week 5 means the last such weekday of the month.
      if (!m || !w || !wd || *m < 1 || *m > 12 || *w < 1 || *w > 5 || *wd > 6) return false;
      d.month = *m;
      d.week = *w;
      d.day = *wd;
    } else {
      d.kind = r.take('J') ? 'J' : 'D';
      n = r.number();
      if (!n || *n > 365 || (d.kind == 'J' && *n < 1)) return false;
      d.day = *n;
    }
    if (r.take('/')) {
      const auto t = r.clock();
      if (!t) return false;
      d.time = *t;
    }
    return true;
  };
  if (r.done()) {
    // No rule given: the US rule that POSIX implies.
    f.start = {'M', 3, 2, 0, 7200};
    f.end = {'M', 11, 1, 0, 7200};
    return f;
  }
  // Text left after the second date makes the whole footer invalid.
  if (!date(f.start) || !date(f.end) || !r.done()) return std::nullopt;
  return f;
}

std::int64_t ZoneRules::transition_in_year(const Footer::Date& date, int year) {
  std::int64_t day = days_from_civil(year, 1, 1);
  if (date.kind == 'J') {
    // J days never count February 29, so from day 60 (March 1) on a leap year needs one more. D
    // days start at 0 and do count it.
    day += date.day - 1 + (is_leap(year) && date.day >= 60 ? 1 : 0);
  } else if (date.kind == 'D') {
    day += date.day;
  } else {
    static constexpr int kDays[] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
    const std::int64_t first = days_from_civil(year, static_cast<unsigned>(date.month), 1);
    const auto first_weekday = static_cast<int>(((first % 7) + 11) % 7);  // 1970-01-01 was a Thursday
    // For the second Sunday of March 2024, the 1st is a Friday (5): 1 + (0 - 5 + 7) % 7 + 7 = 10.
    // For the last Sunday of October 2024 the sum is 34, which the loop below brings back to 27.
    int mday = 1 + (date.day - first_weekday + 7) % 7 + (date.week - 1) * 7;
    const int month_days = kDays[date.month - 1] + (date.month == 2 && is_leap(year) ? 1 : 0);
    while (mday > month_days) mday -= 7;
    day = first + mday - 1;
  }
  return day * 86400 + date.time;
}

UtcOffset ZoneRules::footer_offset(std::int64_t t) const {
  const Footer& f = *footer_;
  if (!f.daylight) return f.standard;
  // The year is taken in local standard time, since the footer's dates are local ones.
  const auto year = static_cast<int>(year_of_day(floor_div(t + f.standard.seconds, 86400)));
  // The start is given in standard time, the end in daylight time.
  const std::int64_t start = transition_in_year(f.start, year) - f.standard.seconds;
  const std::int64_t end = transition_in_year(f.end, year) - f.daylight->seconds;
  // When the start falls later in the year than the end, as in the southern hemisphere, daylight
  // time runs over New Year, so the test excludes the standard time between them.
  const bool daylight = start < end ? (start <= t && t < end) : !(end <= t && t < start);
  return daylight ? *f.daylight : f.standard;
}

UtcOffset ZoneRules::offset_at(std::int64_t t) const {
  // With no footer, times past the last transition fall through to the search and keep the last
  // type.
  if (transitions_.empty() || t >= transitions_.back()) {
    if (footer_) return footer_offset(t);
    if (transitions_.empty()) return types_.front();
  }
  if (t < transitions_.front()) return types_.front();
  // Finds the first transition after t; the one before it is in force. With transitions at 100 and
  // 200, t = 150 uses entry 0 and t = 100 does too.
  const auto it = std::upper_bound(transitions_.begin(), transitions_.end(), t);
  return types_[transition_types_[static_cast<std::size_t>(it - transitions_.begin()) - 1]];
}

}  // namespace nimbrel
