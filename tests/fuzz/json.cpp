// The JSON reader of request bodies, pixiv replies, settings files and stored records: any text
// is either refused or read into a value that every writer can write and the reader reads back
// unchanged, and nothing nested beyond the depth limit gets through.
#include "core/json.hpp"

#include "fuzz_support.hpp"

namespace {

std::size_t depth_of(const nimbrel::Json& value) {
  std::size_t deepest = 0;
  if (value.is_structured()) {
    for (const auto& item : value) deepest = std::max(deepest, depth_of(item));
    return deepest + 1;
  }
  return 0;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace nimbrel;
  const Json value = parse_json(fuzz::text_of(data, size));
  if (value.is_discarded()) return 0;
  fuzz::check(depth_of(value) <= kMaxJsonDepth);
  const std::string compact = dump_compact(value);
  fuzz::check(parse_json(compact) == value);
  fuzz::check(parse_json(dump_api(value)) == value);
  fuzz::check(parse_json(dump_pretty(value)) == value);
  as_text(value);
  return 0;
}
