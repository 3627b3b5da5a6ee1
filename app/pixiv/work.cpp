/*
 * Maps raw replies, whose field names vary, onto fixed record shapes for works, pages and
 * profiles. The helpers try candidate names in order and supply a default for an absent or falsy
 * value, so the normalizers can ask for a field without checking that it exists. A work without an
 * id is refused with ValueError.
 */
#include "pixiv/work.hpp"

#include <cmath>
#include <initializer_list>

#include "core/errors.hpp"
#include "core/text.hpp"
#include "core/values.hpp"

namespace nimbrel {

namespace {

// member and first_of return references, so "nothing found" needs an object that outlives the
// call.
const Json kNull = nullptr;

const Json& member(const Json& obj, const char* key) {
  // Lets lookups be chained: when "urls" is absent, member yields null, and asking that null for
  // "regular" yields null again instead of throwing.
  if (!obj.is_object()) return kNull;
  auto it = obj.find(key);
  return it == obj.end() ? kNull : *it;
}

// The first of the named members whose value is truthy, else null.
const Json& first_of(const Json& obj, std::initializer_list<const char*> keys) {
  for (const char* key : keys) {
    const Json& v = member(obj, key);
    if (truthy(v)) return v;
  }
  return kNull;
}

std::string text_of(const Json& obj, std::initializer_list<const char*> keys) {
  const Json& v = first_of(obj, keys);
  return truthy(v) ? as_text(v) : std::string();
}

// The fallback serves an absent or falsy value and is also handed to to_int. With a fallback of 1,
// a reply without a page count gives 1.
long long int_of(const Json& obj, std::initializer_list<const char*> keys, long long fallback = 0) {
  const Json& v = first_of(obj, keys);
  return truthy(v) ? to_int(v, fallback) : fallback;
}

int work_type(const Json& raw, std::optional<int> type) {
  // The reply's illustType outranks the caller's type, which in turn outranks the reply's plain
  // "type". novel_detail passes kNovel, so a "type" in its body is not consulted.
  if (raw.contains("illustType")) return static_cast<int>(to_int(raw["illustType"], 0));
  if (!type && raw.contains("type")) return static_cast<int>(to_int(raw["type"], 0));
  return type.value_or(0);
}

void add_tags(const Json& raw, Json& work) {
  Json names = Json::array();
  Json translations = Json::array();
  const Json& tags = member(raw, "tags");
  // Tags come either as a plain array or as an object holding that array under the same name.
  const Json& items = tags.is_object() ? member(tags, "tags") : tags;
  if (items.is_array()) {
    for (const auto& item : items) {
      if (item.is_object()) {
        std::string name = text_of(item, {"tag", "name"});
        // Unnamed tags are skipped before either list grows, which keeps the two lists parallel:
        // index i of one belongs to index i of the other. An object tag "A" translated as "x"
        // followed by a plain "B" gives ["A", "B"] and ["x", ""].
        if (name.empty()) continue;
        names.push_back(std::move(name));
        translations.push_back(text_of(item, {"translatedName"}));
      } else if (truthy(item)) {
        std::string name = as_text(item);
        if (name.empty()) continue;
        names.push_back(std::move(name));
        translations.push_back("");
      }
    }
  }
  work["tags"] = std::move(names);
  work["tags_translated"] = std::move(translations);
}

Json list_or_empty(const Json& v) { return v.is_array() ? v : Json::array(); }

}  // namespace

Json normalize_work(const Json& raw, std::optional<int> type) {
  std::string id = text_of(raw, {"id", "illustId", "novelId"});
  if (id.empty()) throw ValueError("作品数据缺少 id");
  const Json& urls = member(raw, "urls");
  const Json& bookmark_data = member(raw, "bookmarkData");
  const Json* series = &member(raw, "seriesNavData");
  // The series data may be an object or an array, of which the first entry counts. An empty array
  // must point to kNull, because front() needs an element; the later lookups then find nothing and
  // fall back to the work's own fields.
  if (series->is_array()) series = series->empty() ? &kNull : &series->front();

  Json w = Json::object();
  w["id"] = id;
  w["title"] = text::trim(text_of(raw, {"title"}));
  w["description"] = text_of(raw, {"description", "caption"});
  w["type"] = work_type(raw, type);
  w["user_id"] = text_of(raw, {"userId", "userIdNum", "user_id"});
  w["user_name"] = text_of(raw, {"userName", "user_name"});
  w["create_date"] = text_of(raw, {"createDate", "create_date"});
  // Summaries (author pages, searches) carry the upload date as updateDate, the detail as
  // uploadDate: the listing must show it for a card to tell an updated work.
  w["upload_date"] = text_of(raw, {"uploadDate", "upload_date", "updateDate", "createDate"});
  add_tags(raw, w);
  const Json& bookmark_tags = member(bookmark_data, "tags");
  w["bookmark_tags"] = list_or_empty(truthy(bookmark_tags) ? bookmark_tags : member(raw, "bookmarkTags"));
  w["bookmark_count"] = int_of(raw, {"bookmarkCount", "bookmark_count"});
  w["like_count"] = int_of(raw, {"likeCount", "like_count"});
  w["view_count"] = int_of(raw, {"viewCount", "view_count"});
  w["comment_count"] = int_of(raw, {"commentCount", "comment_count"});
  Json tools = Json::array();
  for (const auto& tool : list_or_empty(member(raw, "tools"))) {
    if (truthy(tool)) tools.push_back(as_text(tool));
  }
  w["tools"] = std::move(tools);
  w["restrict"] = int_of(raw, {"restrict"});
  // A reply that does not mention visibility counts as visible.
  w["visible"] = raw.contains("visible") ? truthy(raw["visible"]) : true;
  w["is_original"] = truthy(first_of(raw, {"isOriginal", "is_original"}));
  // The award keeps the JSON type it came with; only a missing or falsy one becomes the number 0.
  const Json& award = first_of(raw, {"mangaAwardType", "manga_award_type"});
  w["manga_award_type"] = truthy(award) ? award : Json(0);
  w["bookmark_restrict"] = int_of(raw, {"bookmarkRestrict", "bookmark_restrict"});
  w["comment_access_control"] = int_of(raw, {"commentAccessControl", "comment_access_control"});
  w["page_count"] = int_of(raw, {"pageCount", "page_count"}, 1);
  w["width"] = int_of(raw, {"width"});
  w["height"] = int_of(raw, {"height"});
  w["x_restrict"] = int_of(raw, {"xRestrict", "x_restrict"});
  w["sl"] = member(raw, "sl");
  w["ai_type"] = int_of(raw, {"aiType", "ai_type"});
  w["cover_url"] = text_of(raw, {"coverUrl", "cover_url"});
  // The order is regular, then small, then the work's top-level "url", which serves replies that
  // have no "urls" object.
  std::string url = text_of(urls, {"regular", "small"});
  w["url"] = url.empty() ? text_of(raw, {"url"}) : url;
  w["thumb"] = text_of(urls, {"thumb", "mini", "small"});
  w["original"] = text_of(urls, {"original"});
  // Either sign is enough: the flag, or bookmark data being present.
  w["bookmarked"] = truthy(member(raw, "isBookmarked")) || truthy(bookmark_data);
  std::string bookmark_id = text_of(bookmark_data, {"id"});
  w["bookmark_id"] = bookmark_id.empty() ? text_of(raw, {"bookmarkId"}) : bookmark_id;
  const Json& series_id = first_of(*series, {"seriesId"});
  w["series_id"] = truthy(series_id) ? series_id : first_of(raw, {"seriesId"});
  std::string series_title = text_of(*series, {"title"});
  w["series_title"] = series_title.empty() ? text_of(raw, {"seriesTitle"}) : series_title;
  // Tested for null rather than truthiness, so that an order of 0 is kept and not replaced by
  // seriesOrder.
  const Json& order = member(*series, "order");
  w["series_order"] = !order.is_null() ? order : member(raw, "seriesOrder");
  w["language"] = text_of(raw, {"language"});
  w["char_count"] = int_of(raw, {"charCount", "characterCount"});
  return w;
}

Json normalize_page(const Json& raw) {
  const Json& urls = member(raw, "urls");
  Json page = Json::object();
  // "url" is the address of the full image and falls back to regular; the two previews fall back
  // to small. With none of them the field is an empty string.
  page["url"] = text_of(urls, {"original", "regular"});
  page["regular"] = text_of(urls, {"regular", "small"});
  page["thumb"] = text_of(urls, {"thumb", "small"});
  page["width"] = int_of(raw, {"width"});
  page["height"] = int_of(raw, {"height"});
  return page;
}

Json normalize_profile(const Json& body, const std::string& uid) {
  Json p = Json::object();
  std::string user_id = text_of(body, {"userId"});
  // The requested id fills in when the body names none, so the record can still be tied to its
  // author.
  p["user_id"] = user_id.empty() ? uid : user_id;
  p["name"] = text_of(body, {"name"});
  p["avatar"] = text_of(body, {"image", "imageBig"});
  p["comment"] = text_of(body, {"comment", "description"});
  p["webpage"] = text_of(body, {"webpage"});
  p["background"] = text_of(body, {"background"});
  p["following"] = int_of(body, {"following"});
  p["mypixiv_count"] = int_of(body, {"mypixivCount"});
  // The whole body is kept beside the normalized fields; anything but an object becomes an empty
  // one, so "raw" is an object in either case.
  p["raw"] = body.is_object() ? body : Json::object();
  return p;
}

}  // namespace nimbrel
