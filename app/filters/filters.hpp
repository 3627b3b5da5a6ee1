#pragma once
// The filter record that narrows batch downloads and subscriptions: its keys and defaults, its
// normalisation from whatever the UI or a stored file supplies, and the check of its date range.
// The record travels as a JSON object because it is stored verbatim in settings, tasks and
// subscriptions; after normalize_filters every key is present with a value of its type.
#include <array>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/json.hpp"

namespace nimbrel {

// Work type names and labels, indexed by a work's `type` (0 to 3).
inline constexpr std::array<std::string_view, 4> kTypeNames = {"illust", "manga", "ugoira", "novel"};
inline constexpr std::array<std::string_view, 4> kTypeLabels = {"插画", "漫画", "动图", "小说"};

// Sort orders a record may name; anything else falls back to the first.
inline constexpr std::array<std::string_view, 7> kSortKeys = {
    "date_desc", "date_asc", "bookmark_desc", "like_desc", "view_desc", "id_desc", "id_asc"};

// A fresh record with every key in its canonical order.
Json default_filters();

// The record made from untrusted input; never throws and never fails: unusable values keep their
// defaults, unknown keys are dropped.
Json normalize_filters(const Json& raw);

// List input as the filter editor sends it: one text split at commas (ASCII or full-width) and line
// breaks, or a list; pieces trimmed, empty ones dropped. Anything else is an empty list.
std::vector<std::string> read_filter_list(const Json& value);

// The complaint about a record's date range, or none when both bounds are not set or they are
// acceptable. Callers prefix it for the user.
std::optional<std::string> date_range_error(const Json& filters);

}  // namespace nimbrel
