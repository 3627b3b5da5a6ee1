/*
 * Sorts a work list by a named order, cuts it to the bounds in a filter record, and turns
 * aspect-ratio text into a reusable test. Sorting resolves the name to a field and a direction,
 * reads one key per work, sorts a list of positions, and only then moves the works into that
 * order. Missing or unreadable keys and bounds become empty text or 0 instead of raising an error.
 * The three public functions share helpers but no state.
 */
#include "filters/filter_sort.hpp"

#include <algorithm>
#include <charconv>
#include <cmath>
#include <deque>
#include <numeric>
#include <string>

#include "core/text.hpp"
#include "core/values.hpp"

namespace nimbrel {
namespace {

// Only kDate is compared as text; kId and kCount take the same numeric path in sort_works.
enum class SortKey { kDate, kId, kCount };

struct Order {
  SortKey key;
  const char* field;
  bool descending;
};

// "date_desc" has no branch of its own: it reaches the last return together with empty and unknown
// names.
Order order_for(std::string_view sort) {
  if (sort == "date_asc") return {SortKey::kDate, "create_date", false};
  if (sort == "bookmark_desc") return {SortKey::kCount, "bookmark_count", true};
  if (sort == "like_desc") return {SortKey::kCount, "like_count", true};
  if (sort == "view_desc") return {SortKey::kCount, "view_count", true};
  if (sort == "id_desc") return {SortKey::kId, "id", true};
  if (sort == "id_asc") return {SortKey::kId, "id", false};
  return {SortKey::kDate, "create_date", true};
}

// The pointer leads into `work` itself, so it holds only while that object is alive and unchanged.
const Json* field(const Json& work, const char* key) {
  if (!work.is_object()) return nullptr;
  auto it = work.find(key);
  return it == work.end() ? nullptr : &*it;
}

// A missing or unreadable number counts as 0, which places the work among the zeros instead of
// dropping it.
long long number_key(const Json& work, const char* key) {
  const Json* value = field(work, key);
  if (value == nullptr) return 0;
  if (value->is_number_integer()) return value->get<long long>();
  return parse_int(*value, 0).value_or(0);
}

// Orders `index` by the keys; reversing the comparison rather than the list keeps equal keys in
// their incoming order for descending sorts too.
template <typename Key>
void stable_order(std::vector<std::size_t>& index, const std::vector<Key>& keys, bool descending) {
  if (descending) {
    std::stable_sort(index.begin(), index.end(),
                     [&keys](std::size_t a, std::size_t b) { return keys[b] < keys[a]; });
  } else {
    std::stable_sort(index.begin(), index.end(),
                     [&keys](std::size_t a, std::size_t b) { return keys[a] < keys[b]; });
  }
}

// Missing, unreadable and negative bounds all come out as 0, which limit_works takes as no cut.
std::size_t count_bound(const Json& filters, const char* key) {
  const Json* value = field(filters, key);
  long long bound = value ? parse_int(*value, 0).value_or(0) : 0;
  return bound > 0 ? static_cast<std::size_t>(bound) : 0;
}

// Digits with at most one dot, at least one digit: "1", "1.5", ".5", "2.".
std::optional<double> read_number(std::string_view s) {
  bool digit = false;
  std::size_t dots = 0;
  // This scan is stricter than from_chars, which would also accept "-1", "1e5", "inf" and "nan".
  for (char c : s) {
    if (c == '.') {
      ++dots;
    } else if (c >= '0' && c <= '9') {
      digit = true;
    } else {
      return std::nullopt;
    }
  }
  if (!digit || dots > 1) return std::nullopt;
  double value = 0;
  auto [end, error] = std::from_chars(s.data(), s.data() + s.size(), value);
  // A digit string too large for a double passes the scan above but is refused here.
  if (error != std::errc() || end != s.data() + s.size()) return std::nullopt;
  return value;
}

}  // namespace

std::vector<Json> sort_works(std::vector<Json> works, std::string_view sort) {
  const Order order = order_for(sort);
  std::vector<std::size_t> index(works.size());
  std::iota(index.begin(), index.end(), std::size_t{0});

  // Keys are read once per work, not once per comparison.
  if (order.key == SortKey::kDate) {
    // The views point into the strings held by `works`, so nothing may be moved out of it until
    // the sort is done.
    std::vector<std::string_view> keys;
    keys.reserve(works.size());
    std::deque<std::string> converted;  // stable addresses for dates that were not stored as text
    for (const auto& work : works) {
      const Json* value = field(work, order.field);
      if (value == nullptr || value->is_null()) {
        // An empty key sorts before every date, so undated works come first ascending and last
        // descending.
        keys.emplace_back();
      } else if (value->is_string()) {
        keys.emplace_back(value->get_ref<const std::string&>());
      } else {
        keys.emplace_back(converted.emplace_back(as_text(*value)));
      }
    }
    stable_order(index, keys, order.descending);
  } else {
    std::vector<long long> keys;
    keys.reserve(works.size());
    for (const auto& work : works) keys.push_back(number_key(work, order.field));
    // Counts 5, 9, 5 sorted descending give the positions 1, 0, 2: the two fives stay in their
    // incoming order.
    stable_order(index, keys, order.descending);
  }

  std::vector<Json> sorted;
  sorted.reserve(works.size());
  // Each position occurs exactly once in `index`, so no work is moved from twice.
  for (std::size_t i : index) sorted.push_back(std::move(works[i]));
  return sorted;
}

std::vector<Json> limit_works(std::vector<Json> works, const Json& filters) {
  auto keep_first = [&works](std::size_t n) {
    if (n > 0 && works.size() > n) works.erase(works.begin() + static_cast<std::ptrdiff_t>(n), works.end());
  };
  // With ten works numbered 0 to 9, first_n 6, last_n 4 and max_works 3 leave 0 to 5, then 2 to 5,
  // then 2 to 4.
  keep_first(count_bound(filters, "first_n"));
  if (std::size_t last_n = count_bound(filters, "last_n"); last_n > 0 && works.size() > last_n) {
    works.erase(works.begin(), works.end() - static_cast<std::ptrdiff_t>(last_n));
  }
  keep_first(count_bound(filters, "max_works"));
  return works;
}

std::optional<AspectTest> parse_aspect_ratio(std::string_view text) {
  // `s` is a view of this copy, so the copy has to live as long as the parsing does.
  const std::string trimmed = text::trim(text);
  std::string_view s = trimmed;
  if (s.empty()) return std::nullopt;

  std::string_view op;
  // Two-character operators come first; otherwise "<=1" would match "<" and leave the unreadable
  // "=1".
  for (std::string_view candidate : {"<=", ">=", "<", ">"}) {
    if (s.starts_with(candidate)) {
      op = candidate;
      break;
    }
  }
  if (!op.empty()) {
    auto limit = read_number(text::trim(s.substr(op.size())));
    if (!limit) return std::nullopt;
    double v = *limit;
    if (op == "<=") return AspectTest([v](double r) { return r <= v; });
    if (op == ">=") return AspectTest([v](double r) { return r >= v; });
    if (op == "<") return AspectTest([v](double r) { return r < v; });
    return AspectTest([v](double r) { return r > v; });
  }

  // read_number accepts no sign, so a dash can only separate two bounds; "-1" fails on its empty
  // lower half.
  if (std::size_t dash = s.find('-'); dash != std::string_view::npos) {
    auto low = read_number(text::trim(s.substr(0, dash)));
    auto high = read_number(text::trim(s.substr(dash + 1)));
    if (!low || !high) return std::nullopt;
    return AspectTest([lo = *low, hi = *high](double r) { return r >= lo && r <= hi; });
  }

  auto target = read_number(s);
  if (!target) return std::nullopt;
  // The tolerance absorbs rounding in a computed ratio: "1.333333" accepts 4/3, while "1.33" does
  // not.
  return AspectTest([v = *target](double r) { return std::abs(r - v) < 1e-6; });
}

}  // namespace nimbrel
