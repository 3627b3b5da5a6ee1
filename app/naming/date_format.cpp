// Dates of the naming variables: ISO 8601 text read by hand and printed with the YYYY/MM/DD
// tokens of the date_format setting, in the offset the text was written in.
//
// Forms read: a date (2024-03-05); a date and a time joined by "T", "t" or a blank, the time
// as hh, hh:mm or hh:mm:ss with an optional fraction after "." or ","; an optional offset
// "Z", ±hh, ±hh:mm or ±hhmm. That covers what pixiv sends (2024-03-05T12:34:56+09:00) and the
// task date (2024-03-05T12:34:56). Calendar checks are strict (no 2023-02-29, no hour 24).
#include <optional>
#include <string>
#include <string_view>

#include "core/text.hpp"
#include "naming/naming.hpp"

namespace nimbrel {
namespace {

struct DateTime {
  int year = 0, month = 0, day = 0, hour = 0, minute = 0, second = 0;
};

class Reader {
 public:
  explicit Reader(std::string_view s) : s_(s) {}

  bool done() const { return pos_ == s_.size(); }
  bool next_is(char c) const { return pos_ < s_.size() && s_[pos_] == c; }
  bool take(char c) {
    if (!next_is(c)) return false;
    ++pos_;
    return true;
  }
  bool take_any(std::string_view chars) {
    if (pos_ >= s_.size() || chars.find(s_[pos_]) == std::string_view::npos) return false;
    ++pos_;
    return true;
  }
  // Exactly `n` digits.
  std::optional<int> number(int n) {
    if (s_.size() - pos_ < static_cast<std::size_t>(n)) return std::nullopt;
    int v = 0;
    for (int i = 0; i < n; ++i) {
      char c = s_[pos_ + i];
      if (c < '0' || c > '9') return std::nullopt;
      v = v * 10 + (c - '0');
    }
    pos_ += n;
    return v;
  }
  bool digits() {
    std::size_t start = pos_;
    while (pos_ < s_.size() && s_[pos_] >= '0' && s_[pos_] <= '9') ++pos_;
    return pos_ > start;
  }

 private:
  std::string_view s_;
  std::size_t pos_ = 0;
};

int days_in_month(int year, int month) {
  static constexpr int kDays[] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
  bool leap = (year % 4 == 0 && year % 100 != 0) || year % 400 == 0;
  return month == 2 && leap ? 29 : kDays[month - 1];
}

bool read_offset(Reader& r) {
  if (r.take('Z')) return true;
  if (!r.take_any("+-")) return false;
  auto hours = r.number(2);
  if (!hours || *hours > 23) return false;
  if (r.done()) return true;
  bool colon = r.take(':');
  auto minutes = r.number(2);
  if (!minutes || *minutes > 59) return false;
  if (colon && r.take(':')) {  // ±hh:mm:ss, as some writers add
    auto seconds = r.number(2);
    if (!seconds || *seconds > 59) return false;
  }
  return true;
}

std::optional<DateTime> read_iso(std::string_view s) {
  Reader r(s);
  DateTime d;
  auto year = r.number(4);
  if (!year || *year < 1 || !r.take('-')) return std::nullopt;
  auto month = r.number(2);
  if (!month || *month < 1 || *month > 12 || !r.take('-')) return std::nullopt;
  auto day = r.number(2);
  if (!day || *day < 1 || *day > days_in_month(*year, *month)) return std::nullopt;
  d.year = *year;
  d.month = *month;
  d.day = *day;
  if (r.done()) return d;
  if (!r.take_any("Tt ")) return std::nullopt;
  auto hour = r.number(2);
  if (!hour || *hour > 23) return std::nullopt;
  d.hour = *hour;
  if (r.take(':')) {
    auto minute = r.number(2);
    if (!minute || *minute > 59) return std::nullopt;
    d.minute = *minute;
    if (r.take(':')) {
      auto second = r.number(2);
      if (!second || *second > 59) return std::nullopt;
      d.second = *second;
      if (r.take_any(".,") && !r.digits()) return std::nullopt;
    }
  }
  if (!r.done() && !read_offset(r)) return std::nullopt;
  if (!r.done()) return std::nullopt;
  return d;
}

void two_digits(std::string& out, int v) {
  out.push_back(static_cast<char>('0' + v / 10 % 10));
  out.push_back(static_cast<char>('0' + v % 10));
}

bool starts(std::string_view s, std::size_t pos, std::string_view token) {
  return s.substr(pos, token.size()) == token;
}

}  // namespace

std::string format_date(std::string_view value, std::string_view format) {
  if (value.empty()) return {};
  std::string trimmed = text::trim(value);
  if (!trimmed.empty() && trimmed.back() == 'Z') trimmed.replace(trimmed.size() - 1, 1, "+00:00");
  const auto date = read_iso(trimmed);
  if (!date) return text::cut(trimmed, 10);

  // One pass, trying at each position the tokens in the order YYYY YY MM M DD D HH mm ss. Each
  // token is one letter repeated and inserts only digits, so this gives the same text as
  // replacing every token in turn without rescanning what earlier tokens inserted.
  std::string out;
  out.reserve(format.size() + 8);
  for (std::size_t i = 0; i < format.size();) {
    if (starts(format, i, "YYYY")) {
      std::string year = std::to_string(date->year);
      if (year.size() < 4) year.insert(0, 4 - year.size(), '0');
      out += year;
      i += 4;
    } else if (starts(format, i, "YY")) {
      two_digits(out, date->year % 100);
      i += 2;
    } else if (starts(format, i, "MM")) {
      two_digits(out, date->month);
      i += 2;
    } else if (format[i] == 'M') {
      out += std::to_string(date->month);
      i += 1;
    } else if (starts(format, i, "DD")) {
      two_digits(out, date->day);
      i += 2;
    } else if (format[i] == 'D') {
      out += std::to_string(date->day);
      i += 1;
    } else if (starts(format, i, "HH")) {
      two_digits(out, date->hour);
      i += 2;
    } else if (starts(format, i, "mm")) {
      two_digits(out, date->minute);
      i += 2;
    } else if (starts(format, i, "ss")) {
      two_digits(out, date->second);
      i += 2;
    } else {
      out.push_back(format[i]);
      i += 1;
    }
  }
  return out;
}

}  // namespace nimbrel
