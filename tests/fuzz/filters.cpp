// Filter records come from the filter editor, stored settings, tasks and subscriptions: any JSON
// must normalise into a complete record and then match, sort and cut works without failing.
//
// Input: JSON; the record read from it, and the works of its "works" list (normalised when they
// can be, tested as they are otherwise) beside two built-in works.
#include "filters/filters.hpp"

#include <vector>

#include "core/errors.hpp"
#include "filters/filter_match.hpp"
#include "filters/filter_sort.hpp"
#include "fuzz_support.hpp"
#include "naming/naming.hpp"
#include "pixiv/work.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace nimbrel;
  const Json raw = parse_json(fuzz::text_of(data, size));
  if (raw.is_discarded()) return 0;

  const Json filters = normalize_filters(raw);
  fuzz::check(filters.is_object() && filters.size() == default_filters().size());
  fuzz::check(normalize_filters(filters) == filters);
  date_range_error(filters);
  date_range_error(raw);
  read_filter_list(raw);

  std::vector<Json> works = {Naming::sample_work(), Json::object()};
  if (raw.is_object() && raw.contains("works") && raw["works"].is_array()) {
    for (const auto& item : raw["works"]) {
      works.push_back(item);
      try {
        works.push_back(normalize_work(item));
      } catch (const ValueError&) {
      }
    }
  }
  const CompiledFilters compiled(filters);
  const CompiledFilters compiled_raw(raw);
  for (const auto& work : works) {
    matches(work, compiled, false);
    matches(work, compiled_raw, true);
    tag_matches(work, compiled);
  }
  for (const std::string_view key : kSortKeys) sort_works(works, key);
  if (raw.is_object() && raw.contains("sort")) sort_works(works, as_text(raw["sort"]));
  limit_works(works, filters);
  limit_works(works, raw);
  if (raw.is_string()) {
    if (auto test = parse_aspect_ratio(raw.get_ref<const std::string&>())) (*test)(1.5);
  }
  return 0;
}
