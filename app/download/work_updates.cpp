/*
 * Compares the version each download left in the history with the one a listing shows now, and
 * finds the works their author has changed since. The WorkUpdates constructor asks the store once
 * for a whole batch and sorts the recorded works into downloaded, updated and first-sight ones.
 * updated_ids turns that result into the list a task carries in its options, and listed_as_updated
 * looks a single work up in it. Upload dates are compared as instants rather than text, so two
 * different offsets still order correctly. Nothing is written to the store until note_first_sight
 * is called.
 */
#include "download/work_updates.hpp"

#include <cstdint>
#include <unordered_map>

#include "core/values.hpp"
#include "pixiv/work.hpp"
#include "store/store.hpp"

namespace nimbrel {
namespace {

// Reads exactly `width` digits at `pos`.
std::optional<int> digits(std::string_view text, std::size_t pos, std::size_t width) {
  // The length test lets iso_instant probe a text of any length: a short one yields none instead
  // of a read past its end.
  if (pos + width > text.size()) return std::nullopt;
  int value = 0;
  for (std::size_t i = pos; i < pos + width; ++i) {
    if (text[i] < '0' || text[i] > '9') return std::nullopt;
    value = value * 10 + (text[i] - '0');
  }
  return value;
}

// Days from 1970-01-01 to a date of the proleptic Gregorian calendar.
std::int64_t days_from_civil(std::int64_t y, unsigned m, unsigned d) {
  // Years are counted from March here, so January and February belong to the year before and a
  // leap day falls at the very end.
  y -= m <= 2;
  const std::int64_t era = (y >= 0 ? y : y - 399) / 400;
  const auto yoe = static_cast<unsigned>(y - era * 400);
  // Day of the March-based year: April (m = 4) gives (153 * 1 + 2) / 5 = 31, the length of March,
  // before the day is added.
  const unsigned doy = (153 * (m + (m > 2 ? -3 : 9)) + 2) / 5 + d - 1;
  const unsigned doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
  // 1970-01-01 becomes year 1969, era 4, yoe 369, doy 306, doe 135080; 4 * 146097 + 135080 -
  // 719468 = 0.
  return era * 146097 + static_cast<std::int64_t>(doe) - 719468;
}

std::optional<long long> known_count(const Json& version) {
  const Json value = version.is_object() ? version.value("page_count", Json()) : Json();
  // Null must stay unknown: read as 0, it would make the first count seen look like added pages.
  if (value.is_null()) return std::nullopt;
  return parse_int(value);
}

std::optional<double> known_instant(const Json& version) {
  const Json value = version.is_object() ? version.value("upload_date", Json()) : Json();
  if (!value.is_string()) return std::nullopt;
  return iso_instant(value.get_ref<const std::string&>());
}

}  // namespace

Json work_version(const Json& work) {
  Json version = Json::object();
  // A novel is saved as one file whatever its pages, and its summaries carry no page count (the
  // record's 1 is a default): only its upload date tells an update.
  const bool novel = to_int(work.value("type", Json(0))) == kNovel;
  const Json pages = work.value("page_count", Json());
  version["page_count"] = pages.is_null() || novel ? Json() : Json(to_int(pages));
  const std::string uploaded = as_text(work.value("upload_date", Json()));
  // An empty date becomes null, the one form the constructor's test for missing values recognises.
  version["upload_date"] = uploaded.empty() ? Json() : Json(uploaded);
  return version;
}

std::optional<double> iso_instant(std::string_view text) {
  auto year = digits(text, 0, 4), month = digits(text, 5, 2), day = digits(text, 8, 2);
  auto hour = digits(text, 11, 2), minute = digits(text, 14, 2), second = digits(text, 17, 2);
  // The digit reads come first because the one at 17 proves at least 19 characters, which keeps
  // the indexing after it in range.
  if (!year || !month || !day || !hour || !minute || !second || text[4] != '-' || text[7] != '-' ||
      (text[10] != 'T' && text[10] != ' ') || text[13] != ':' || text[16] != ':')
    return std::nullopt;
  if (*month < 1 || *month > 12 || *day < 1 || *day > 31 || *hour > 23 || *minute > 59 || *second > 60)
    return std::nullopt;
  double seconds = static_cast<double>(
                       days_from_civil(*year, static_cast<unsigned>(*month), static_cast<unsigned>(*day))) *
                       86400.0 +
                   *hour * 3600.0 + *minute * 60.0 + *second;
  std::size_t pos = 19;
  if (pos < text.size() && text[pos] == '.') {
    // Each further digit weighs a tenth of the one before: ".25" adds 0.2 and then 0.05.
    double scale = 0.1;
    for (++pos; pos < text.size() && text[pos] >= '0' && text[pos] <= '9'; ++pos, scale /= 10)
      seconds += (text[pos] - '0') * scale;
  }
  if (pos == text.size()) return seconds;
  if (text[pos] == 'Z' && pos + 1 == text.size()) return seconds;
  if (text[pos] != '+' && text[pos] != '-') return std::nullopt;
  const int sign = text[pos] == '+' ? 1 : -1;
  auto off_hour = digits(text, pos + 1, 2);
  // Takes both "+09:00" and "+0900": the minutes start one place later when there is a colon.
  const std::size_t minute_pos = pos + 3 < text.size() && text[pos + 3] == ':' ? pos + 4 : pos + 3;
  auto off_minute = digits(text, minute_pos, 2);
  if (!off_hour || !off_minute || minute_pos + 2 != text.size()) return std::nullopt;
  // Local time minus its offset is UTC: 12:34:56+09:00 becomes 03:34:56.
  return seconds - sign * (*off_hour * 3600.0 + *off_minute * 60.0);
}

bool is_updated(const Json& recorded, const Json& seen) {
  const auto recorded_at = known_instant(recorded), seen_at = known_instant(seen);
  // A later date settles it; equal, earlier or unknown dates still leave the page count to decide.
  if (recorded_at && seen_at && *seen_at > *recorded_at) return true;
  const auto recorded_pages = known_count(recorded), seen_pages = known_count(seen);
  return recorded_pages && seen_pages && *seen_pages > *recorded_pages;
}

bool listed_as_updated(const Json& options, const std::string& work_id) {
  if (!options.is_object() || !parse_bool(options.value("redownload_updated", Json()), false)) return false;
  const Json ids = options.value("updated_ids", Json());
  if (!ids.is_array()) return false;
  for (const auto& id : ids) {
    if (as_text(id) == work_id) return true;
  }
  return false;
}

Json updated_ids(const WorkUpdates& updates, const std::vector<Json>& works) {
  Json ids = Json::array();
  for (const auto& work : works) {
    std::string id = as_text(work.value("id", Json()));
    if (updates.updated(id)) ids.push_back(std::move(id));
  }
  return ids;
}

WorkUpdates::WorkUpdates(const Store& store, const std::vector<Json>& works) {
  std::vector<std::string> ids;
  ids.reserve(works.size());
  for (const auto& work : works) ids.push_back(as_text(work.value("id", Json())));
  // One query for the batch; `ids` stays parallel to `works`, so index i means the same work in
  // both.
  const auto recorded = store.history_versions(ids);
  for (std::size_t i = 0; i < works.size(); ++i) {
    auto it = recorded.find(ids[i]);
    if (it == recorded.end()) continue;
    downloaded_.insert(ids[i]);
    Json seen = work_version(works[i]);
    // Tested before the missing values: an entry with 3 pages and no date, now seen with 5 pages,
    // is an update and must not be queued as a first sight as well.
    if (is_updated(it->second, seen)) {
      updated_.insert(ids[i]);
    } else if (it->second.value("page_count", Json()).is_null() ||
               it->second.value("upload_date", Json()).is_null()) {
      first_sight_.emplace(ids[i], std::move(seen));
    }
  }
}

void WorkUpdates::note_first_sight(Store& store) const {
  if (!first_sight_.empty()) store.note_history_versions(first_sight_);
}

}  // namespace nimbrel
