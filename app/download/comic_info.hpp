#pragma once
// ComicInfo.xml, the metadata file that comic servers and readers index inside a .cbz: the
// ComicInfo 2.0 elements a pixiv work can fill, plus Tags (from the 2.1 draft, where it sits
// between Genre and Web; the servers that read ComicInfo read it too).
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "core/json.hpp"

namespace nimbrel {

// One image of the archive, in archive order.
struct ComicInfoPage {
  std::int64_t size = 0;
  long long width = 0;  // 0: unknown, left out
  long long height = 0;
};

// The document for `work` (a Work record) whose pages are `pages`; `web` is the work's address.
// Elements follow the schema's order; empty values are left out.
std::string comic_info_xml(const Json& work, const std::vector<ComicInfoPage>& pages, std::string_view web);

// pixiv's description markup as plain text: line breaks kept, other tags dropped, entities read.
std::string description_text(std::string_view html);

// The schema's AgeRating for pixiv's restriction mark: R-18 (1) "X18+" and R-18G (2) "R18+",
// the rating system's pair for explicit sexual content and for high-impact violence; anything
// else "" (all-ages on pixiv says nothing about suitability, so the element is left out).
std::string comic_age_rating(long long x_restrict);

// The work's language when pixiv gives one; else a guess from the script of its title and
// description (kana: "ja", hangul: "ko"); else "". Han characters alone are left unguessed.
std::string comic_language(const Json& work);

}  // namespace nimbrel
