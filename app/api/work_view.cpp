/*
 * Turns works into the JSON shown by the front end: it copies a fixed list of fields, then derives
 * labels, the preview image and the page link from the work. The input is never changed, and a
 * list keeps its order.
 */
#include "api/work_view.hpp"

#include "core/config.hpp"
#include "core/values.hpp"
#include "filters/filters.hpp"
#include "pixiv/work.hpp"

namespace nimbrel {
namespace {

// A new work field stays hidden from the front end until it is listed here. The image "url" is
// left out because the view uses that key for the page link.
constexpr const char* kViewFields[] = {
    "id",
    "title",
    "description",
    "type",
    "user_id",
    "user_name",
    "create_date",
    "upload_date",
    "tags",
    "tags_translated",
    "bookmark_tags",
    "bookmark_count",
    "like_count",
    "view_count",
    "comment_count",
    "tools",
    "restrict",
    "visible",
    "is_original",
    "manga_award_type",
    "bookmark_restrict",
    "comment_access_control",
    "page_count",
    "width",
    "height",
    "x_restrict",
    "ai_type",
    "thumb",
    "cover_url",
    "embedded_images",
    "bookmarked",
    "series_id",
    "series_title",
    "series_order",
    "char_count",
    "language",
};

// Also gives "" for null or another type, where value() with a string default would throw.
std::string text_field(const Json& work, const char* key) {
  auto it = work.find(key);
  return it != work.end() && it->is_string() ? it->get<std::string>() : std::string();
}

}  // namespace

Json work_view(const Json& work) {
  Json view = Json::object();
  for (const char* key : kViewFields) {
    auto it = work.find(key);
    view[key] = it == work.end() ? Json() : *it;
  }
  long long type = to_int(work.value("type", Json(0)));
  // The range check protects the array index: 3 still has a label, while 4 or -1 becomes "其他".
  view["type_name"] = type >= 0 && type <= 3 ? std::string(kTypeLabels[type]) : std::string("其他");
  long long x_restrict = to_int(work.value("x_restrict", Json(0)));
  view["age"] = x_restrict == 1 ? "R18" : x_restrict == 2 ? "R18G" : "";
  std::string preview = text_field(work, "thumb");
  view["preview"] = preview.empty() ? text_field(work, "url") : preview;
  std::string id = text_field(work, "id");
  view["url"] = config().pixiv + (type == kNovel ? "/novel/show.php?id=" : "/artworks/") + id;
  return view;
}

Json work_views(const Json& works) {
  Json views = Json::array();
  for (const auto& w : works) views.push_back(work_view(w));
  return views;
}

}  // namespace nimbrel
