#pragma once
// What a pasted text names on pixiv: a work link (artworks, illust_id=, novels), an author link
// (users/, /u/, uid=), a series link, or a bare number, which can be either.
#include <string>
#include <string_view>

namespace nimbrel {

struct PixivLink {
  enum class Kind { kNone, kWork, kUser, kSeries, kNumber };
  Kind kind = Kind::kNone;
  std::string id;  // digits
};

PixivLink parse_pixiv_link(std::string_view text);

}  // namespace nimbrel
