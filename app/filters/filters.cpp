/*
 * Builds a complete filter record from loose input and checks its date range. Normalising starts
 * from the defaults, overlays the usable input group by group according to the key tables below,
 * and then checks the fields with a fixed vocabulary once more. Dates are only trimmed as text at
 * that stage; whether they form a valid range is decided separately by date_range_error, which
 * reports a message instead of changing the record.
 */
#include "filters/filters.hpp"

#include <algorithm>
#include <tuple>

#include "core/text.hpp"
#include "core/values.hpp"

namespace nimbrel {
namespace {

// These tables decide how normalize_filters reads each key; "types" alone is handled apart. A new
// key needs a default in default_filters and a place in one table, or its input is ignored.
constexpr std::array<std::string_view, 9> kTextKeys = {"date_from",     "date_to",  "title_include",
                                                       "title_exclude", "language", "sort",
                                                       "format",        "color",    "downloaded"};
constexpr std::array<std::string_view, 3> kListKeys = {"tags_include", "tags_exclude", "user_blacklist"};
constexpr std::array<std::string_view, 11> kCountKeys = {
    "bookmark_min", "bookmark_max", "like_min",  "view_min", "page_min", "page_max",
    "width_min",    "height_min",   "max_works", "first_n",  "last_n"};
constexpr std::array<std::string_view, 3> kFlagKeys = {"tags_exact", "skip_last", "only_bookmarked"};
constexpr std::array<std::string_view, 4> kModeKeys = {"tags_mode", "ai", "r18", "original"};

// The mode keys share one vocabulary on input; the final checks then narrow each to its own.
constexpr std::array<std::string_view, 4> kModeWords = {"all", "only", "non", "any"};
constexpr std::array<std::string_view, 3> kTriState = {"all", "only", "non"};
constexpr std::array<std::string_view, 5> kFormats = {"all", "jpg", "png", "gif", "webp"};
constexpr std::array<std::string_view, 3> kColors = {"all", "color", "mono"};
constexpr std::array<std::string_view, 3> kDownloaded = {"all", "skip", "only"};

// The comparison is exact and case-sensitive, so callers must trim or lower-case the value first
// where that matters.
template <std::size_t N>
bool is_one_of(std::string_view value, const std::array<std::string_view, N>& allowed) {
  return std::find(allowed.begin(), allowed.end(), value) != allowed.end();
}

template <std::size_t N>
void keep_if_allowed(Json& record, const char* key, const std::array<std::string_view, N>& allowed,
                     const char* fallback) {
  // Indexing a missing key creates it as null, which is not a string and therefore receives the
  // fallback.
  const Json& value = record[key];
  if (!value.is_string() || !is_one_of(value.get_ref<const std::string&>(), allowed)) record[key] = fallback;
}

// Length of the list separator starting at `pos`, or 0.
std::size_t separator_at(std::string_view s, std::size_t pos) {
  // Positions and lengths here are in bytes; in UTF-8 this comma takes three, so the caller must
  // skip the returned length, not one character.
  static constexpr std::string_view kFullWidthComma = "，";
  char c = s[pos];
  if (c == ',' || c == '\n' || c == '\r') return 1;
  // Near the end substr just returns a shorter piece, which cannot match, so there is no reading
  // past the text.
  if (s.substr(pos, kFullWidthComma.size()) == kFullWidthComma) return kFullWidthComma.size();
  return 0;
}

// Dropping empty pieces is what lets "a,,b" and a "\r\n" line break, which counts as two
// separators, yield no blank entries.
void push_trimmed(std::vector<std::string>& out, std::string_view piece) {
  std::string trimmed = text::trim(piece);
  if (!trimmed.empty()) out.push_back(std::move(trimmed));
}

Json to_json_list(const std::vector<std::string>& items) {
  Json list = Json::array();
  for (const auto& item : items) list.push_back(item);
  return list;
}

// A count reads as 0 unless it is a whole decimal number; negatives mean "no bound" as well.
long long read_count(const Json& value) { return std::max(0LL, parse_int(value, 0).value_or(0)); }

// Century years are leap only when divisible by 400: 2000 is, 1900 is not.
bool is_leap(int year) { return (year % 4 == 0 && year % 100 != 0) || year % 400 == 0; }

// Calendar dates in the ISO 8601 extended (YYYY-MM-DD) and basic (YYYYMMDD) forms.
std::optional<std::tuple<int, int, int>> parse_iso_date(std::string_view s) {
  // Both accepted forms are reduced to the same eight digits, so "2024-02-29" and "20240229" share
  // all the checks below.
  std::string digits;
  if (s.size() == 10 && s[4] == '-' && s[7] == '-') {
    digits = std::string(s.substr(0, 4)) + std::string(s.substr(5, 2)) + std::string(s.substr(8, 2));
  } else if (s.size() == 8) {
    digits = std::string(s);
  } else {
    return std::nullopt;
  }
  // With only digits left, the stoi calls cannot throw, and four digits at most fit an int easily.
  for (char c : digits) {
    if (c < '0' || c > '9') return std::nullopt;
  }
  int year = std::stoi(digits.substr(0, 4));
  int month = std::stoi(digits.substr(4, 2));
  int day = std::stoi(digits.substr(6, 2));
  static constexpr int kDays[] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
  // The month has to be checked before it indexes kDays on the next line.
  if (year < 1 || month < 1 || month > 12 || day < 1) return std::nullopt;
  // February gains a day in leap years, so 2024-02-29 passes and 2023-02-29 is refused.
  int month_days = kDays[month - 1] + (month == 2 && is_leap(year) ? 1 : 0);
  if (day > month_days) return std::nullopt;
  return std::make_tuple(year, month, day);
}

std::string bound_text(const Json& filters, const char* key) {
  auto it = filters.find(key);
  return it == filters.end() ? std::string() : as_text(*it);
}

}  // namespace

Json default_filters() {
  Json types = Json::array();
  // Taking the names from kTypeNames keeps the default accepting every known type when that table
  // grows.
  for (auto name : kTypeNames) types.push_back(name);
  return Json{
      {"types", types},
      {"date_from", ""},
      {"date_to", ""},
      {"tags_include", Json::array()},
      {"tags_exclude", Json::array()},
      {"tags_mode", "any"},
      {"tags_exact", false},
      {"title_include", ""},
      {"title_exclude", ""},
      {"bookmark_min", 0},
      {"bookmark_max", 0},
      {"like_min", 0},
      {"view_min", 0},
      {"page_min", 0},
      {"page_max", 0},
      {"width_min", 0},
      {"height_min", 0},
      {"ai", "all"},
      {"r18", "all"},
      {"original", "all"},
      {"language", ""},
      {"user_blacklist", Json::array()},
      {"max_works", 0},
      {"first_n", 0},
      {"last_n", 0},
      {"skip_last", false},
      {"only_bookmarked", false},
      {"downloaded", "all"},
      {"sort", "date_desc"},
      {"format", "all"},
      {"color", "all"},
  };
}

std::vector<std::string> read_filter_list(const Json& value) {
  std::vector<std::string> out;
  if (value.is_string()) {
    std::string_view s = value.get_ref<const std::string&>();
    std::size_t start = 0;
    // `start` marks the beginning of the current piece and moves only past a separator: "a, b，c"
    // gives "a", "b" and "c".
    for (std::size_t pos = 0; pos < s.size();) {
      if (std::size_t sep = separator_at(s, pos)) {
        push_trimmed(out, s.substr(start, pos - start));
        pos += sep;
        start = pos;
      } else {
        ++pos;
      }
    }
    // The last piece has no separator after it, so the loop never pushes it.
    push_trimmed(out, s.substr(start));
  } else if (value.is_array()) {
    // Items of a list are not split again: "a,b" inside an array stays one entry.
    for (const auto& item : value) push_trimmed(out, as_text(item));
  }
  return out;
}

Json normalize_filters(const Json& raw) {
  Json out = default_filters();
  if (raw.is_object()) {
    // A null pointer means the key is absent; a key present with a JSON null still returns a
    // pointer, and each group below treats that in its own way.
    auto present = [&raw](std::string_view key) -> const Json* {
      auto it = raw.find(key);
      return it == raw.end() ? nullptr : &*it;
    };
    if (const Json* value = present("types")) {
      Json types = Json::array();
      for (const auto& name : read_filter_list(*value)) {
        if (is_one_of(name, kTypeNames)) types.push_back(name);
      }
      // If no known type remains, the default of all types stays in place. "manga,foo" becomes
      // just "manga", while "foo" alone changes nothing.
      if (!types.empty()) out["types"] = std::move(types);
    }
    for (auto key : kTextKeys) {
      const Json* value = present(key);
      // Text keeps its case, so a format of "PNG" is stored here and then replaced by "all" in the
      // final checks.
      if (value && !value->is_null()) out[key] = text::trim(as_text(*value));
    }
    for (auto key : kListKeys) {
      if (const Json* value = present(key)) out[key] = to_json_list(read_filter_list(*value));
    }
    for (auto key : kModeKeys) {
      const Json* value = present(key);
      if (!value) continue;
      std::string word = text::lower(text::trim(as_text(*value)));
      // Passing this test is not final: "any" given for "ai" is stored here and set back to "all"
      // by keep_if_allowed.
      if (is_one_of(word, kModeWords)) out[key] = word;
    }
    for (auto key : kCountKeys) {
      if (const Json* value = present(key)) out[key] = read_count(*value);
    }
    for (auto key : kFlagKeys) {
      if (const Json* value = present(key)) out[key] = parse_bool(*value, false);
    }
  }

  // Applied to every record, stored ones included, so matching never meets an unknown word.
  keep_if_allowed(out, "sort", kSortKeys, "date_desc");
  const Json& mode = out["tags_mode"];
  // The shared vocabulary also lets "only" and "non" through to this key, and its fallback is
  // "any", unlike the "all" of the other modes.
  if (mode != "any" && mode != "all") out["tags_mode"] = "any";
  keep_if_allowed(out, "ai", kTriState, "all");
  keep_if_allowed(out, "r18", kTriState, "all");
  keep_if_allowed(out, "original", kTriState, "all");
  keep_if_allowed(out, "format", kFormats, "all");
  keep_if_allowed(out, "color", kColors, "all");
  keep_if_allowed(out, "downloaded", kDownloaded, "all");
  return out;
}

std::optional<std::string> date_range_error(const Json& filters) {
  if (!filters.is_object()) return std::nullopt;
  std::string from_text = bound_text(filters, "date_from");
  std::string to_text = bound_text(filters, "date_to");
  // The check needs two bounds to compare, so a range open on either side gives no complaint.
  if (from_text.empty() || to_text.empty()) return std::nullopt;
  // Comparing parsed dates allows the two forms to be mixed. As plain text, "20240101" would sort
  // after "2024-12-31", because '0' is greater than '-'.
  auto from = parse_iso_date(from_text);
  auto to = parse_iso_date(to_text);
  if (!from || !to) return "日期格式应为 YYYY-MM-DD";
  // Tuples compare year first, then month, then day; equal bounds pass and describe a single day.
  if (*from > *to) return "开始日期不能晚于结束日期";
  return std::nullopt;
}

}  // namespace nimbrel
