#pragma once
// The test of one work against a filter record, and the AI and original marks it relies on.
// Batch downloads test tens of thousands of works against one record, so the record is compiled
// once (needles lower-cased, words turned into enums) and the Json overloads are conveniences that
// compile on every call.
#include <array>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "core/json.hpp"

namespace nimbrel {

// Tag names that mark a work as AI-generated, compared with lower-cased tags; kept lower-case.
inline constexpr std::array<std::string_view, 12> kAiTags = {
    "ai生成",  "ai-generated",       "aiイラスト", "ai生成作品", "ai 画作", "ai生成イラスト",
    "ai 생성", "сгенерированный ии", "สร้างโดย ai", "janaan ai",  "ai art",  "aiart"};

// Tag names that mark a work as original; kept lower-case.
inline constexpr std::array<std::string_view, 4> kOriginalTags = {"オリジナル", "original", "原创", "原創"};

// A filter record ready for repeated tests. Missing keys read as their defaults, so a
// default-constructed value, or one compiled from null, keeps every work.
struct CompiledFilters {
  enum class Mark : std::uint8_t { kAll, kOnly, kNon };
  enum class Downloaded : std::uint8_t { kAll, kSkip, kOnly };

  CompiledFilters() = default;
  explicit CompiledFilters(const Json& filters);

  std::uint8_t type_mask = 0x0F;  // bit n keeps works of type n
  bool only_bookmarked = false;
  std::string date_from;
  std::string date_to;
  std::vector<std::string> tags_include;  // lower-cased
  std::vector<std::string> tags_exclude;  // lower-cased
  bool tags_all = false;
  bool tags_exact = false;
  std::string title_include;  // lower-cased
  std::string title_exclude;  // lower-cased
  long long bookmark_min = 0;
  long long bookmark_max = 0;
  long long like_min = 0;
  long long view_min = 0;
  long long page_min = 0;
  long long page_max = 0;
  long long width_min = 0;
  long long height_min = 0;
  Mark r18 = Mark::kAll;
  Mark ai = Mark::kAll;
  Mark original = Mark::kAll;
  std::string language;                // trimmed, case kept
  std::vector<std::string> blacklist;  // sorted for binary search
  std::string format_suffix;           // ".png" and the like; empty for "all"
  Downloaded downloaded = Downloaded::kAll;
};

bool is_ai(const Json& work);
bool is_original(const Json& work);

// The include/exclude tag test alone.
bool tag_matches(const Json& work, const CompiledFilters& filters);
bool tag_matches(const Json& work, const Json& filters);

// Whether the work survives the filter record; `is_downloaded` says whether it is in the
// download history. A null record means the defaults.
bool matches(const Json& work, const CompiledFilters& filters, bool is_downloaded = false);
bool matches(const Json& work, const Json& filters, bool is_downloaded = false);

}  // namespace nimbrel
