#pragma once
// Ordering and cutting of a filtered work list, and the aspect-ratio condition of the filter UI.
#include <functional>
#include <optional>
#include <string_view>
#include <vector>

#include "core/json.hpp"

namespace nimbrel {

// Works in the named order (an unknown or empty name means "date_desc"). Works with equal keys
// keep their incoming order in both directions.
std::vector<Json> sort_works(std::vector<Json> works, std::string_view sort);

// The first_n cut, then last_n of what is left, then max_works; a bound of 0 keeps everything.
std::vector<Json> limit_works(std::vector<Json> works, const Json& filters);

// A test on a width/height ratio from text such as "1.5", "<=1", "> 1.2" or "1.0 - 1.7"
// (inclusive); none for empty or unreadable text.
using AspectTest = std::function<bool(double)>;
std::optional<AspectTest> parse_aspect_ratio(std::string_view text);

}  // namespace nimbrel
