/*
 * Feeds hand-written JSON replies to the functions that turn works, pages and profiles into
 * records with fixed keys and types. Each input mixes text, numbers, nulls and absent fields, so
 * the expectations show which source wins and which default fills a gap. A work without a usable
 * id is the one input here that must throw.
 */
#include "pixiv/work.hpp"

#include <gtest/gtest.h>

#include "core/errors.hpp"

namespace nimbrel {
namespace {

Json raw(const char* text) { return Json::parse(text); }

TEST(NormalizeWork, DetailReply) {
  // Numbers arrive as text or fractions and leave as integers: "15" becomes 15 and 3.9 becomes 3.
  // An empty upload date takes the creation date, and a page count of 0 is raised to 1.
  Json w = normalize_work(raw(R"({
    "illustId": "123", "title": "  夏の空  ", "illustType": "2", "userId": 77, "userName": "作者",
    "createDate": "2024-05-01T10:00:00+09:00", "uploadDate": "", "pageCount": 0,
    "tags": {"tags": [{"tag": "A", "translatedName": "B"}, {"tag": ""}, {"tag": "C"}]},
    "bookmarkData": {"id": "9", "private": false}, "bookmarkCount": "15", "likeCount": 3.9,
    "urls": {"original": "https://i.example/o.png", "regular": "https://i.example/r.jpg", "small": "s"},
    "seriesNavData": [{"seriesId": 5, "title": "系列", "order": 0}], "sl": 0, "xRestrict": 1,
    "aiType": 2, "tools": ["SAI", "", null], "mangaAwardType": 0})"),
                          3);
  EXPECT_EQ(w["id"], "123");
  EXPECT_EQ(w["title"], "夏の空");
  EXPECT_EQ(w["type"], 2);  // the reply's own type wins over the caller's
  EXPECT_EQ(w["user_id"], "77");
  EXPECT_EQ(w["upload_date"], "2024-05-01T10:00:00+09:00");
  EXPECT_EQ(w["page_count"], 1);
  EXPECT_EQ(w["tags"], Json({"A", "C"}));
  // Both lists stay parallel. The empty tag is dropped from each, and "C", which has no
  // translation, keeps its place with an empty string.
  EXPECT_EQ(w["tags_translated"], Json({"B", ""}));
  EXPECT_EQ(w["bookmarked"], true);
  EXPECT_EQ(w["bookmark_id"], "9");
  EXPECT_EQ(w["bookmark_count"], 15);
  EXPECT_EQ(w["like_count"], 3);
  EXPECT_EQ(w["url"], "https://i.example/r.jpg");
  EXPECT_EQ(w["thumb"], "s");
  EXPECT_EQ(w["original"], "https://i.example/o.png");
  EXPECT_EQ(w["series_id"], 5);
  EXPECT_EQ(w["series_title"], "系列");
  EXPECT_EQ(w["series_order"], 0);  // an order of 0 is still an order
  EXPECT_EQ(w["sl"], 0);
  EXPECT_EQ(w["x_restrict"], 1);
  EXPECT_EQ(w["tools"], Json({"SAI"}));
  EXPECT_EQ(w["manga_award_type"], 0);
  EXPECT_EQ(w["visible"], true);
}

// The tags are plain strings here, not objects, so each gets an empty translation.
TEST(NormalizeWork, SummaryAndDefaults) {
  Json w = normalize_work(raw(R"({"id": 5, "tags": ["x", ""], "url": "https://i.example/t.jpg",
                                   "visible": null, "seriesNavData": [], "type": "1"})"));
  EXPECT_EQ(w["id"], "5");
  EXPECT_EQ(w["type"], 1);
  EXPECT_EQ(w["tags"], Json({"x"}));
  EXPECT_EQ(w["tags_translated"], Json({""}));
  EXPECT_EQ(w["url"], "https://i.example/t.jpg");
  EXPECT_EQ(w["thumb"], "");
  // An explicit null means not visible, whereas the detail reply above has no such key and counts
  // as visible.
  EXPECT_EQ(w["visible"], false);
  EXPECT_TRUE(w["series_id"].is_null());
  EXPECT_TRUE(w["series_order"].is_null());
  // An absent value stays null, which keeps it apart from the 0 in the detail reply.
  EXPECT_TRUE(w["sl"].is_null());
  EXPECT_EQ(w["page_count"], 1);
  EXPECT_EQ(w["bookmarked"], false);
  // A caller's type stands when the reply carries none; a summary's "type" counts only without one.
  EXPECT_EQ(normalize_work(raw(R"({"id": "1", "type": "2"})"), 3)["type"], 3);
  EXPECT_EQ(normalize_work(raw(R"({"novelId": "8"})"), 3)["type"], 3);
  // The key is present though null, so it still beats the caller's 3 and reads as 0.
  EXPECT_EQ(normalize_work(raw(R"({"id": "1", "illustType": null})"), 3)["type"], 0);
  // Key order is part of the record.
  EXPECT_EQ(w.begin().key(), "id");
  EXPECT_EQ((--w.end()).key(), "char_count");
}

TEST(NormalizeWork, RefusesWorksWithoutId) {
  // Empty text, 0 and null all count as no id, and a reply that is not an object fails with the
  // same message.
  for (const char* text : {R"({})", R"({"id": "", "illustId": 0, "novelId": null})", R"([])"}) {
    try {
      normalize_work(raw(text));
      ADD_FAILURE() << text;
    } catch (const ValueError& e) {
      EXPECT_STREQ(e.what(), "作品数据缺少 id");
    }
  }
}

TEST(NormalizeWork, PagesAndProfiles) {
  Json page = normalize_page(raw(R"({"urls": {"regular": "r", "small": "s"}, "width": 10})"));
  // The regular address fills both url and regular, small becomes the thumb, and the absent height
  // becomes 0.
  EXPECT_EQ(page, raw(R"({"url": "r", "regular": "r", "thumb": "s", "width": 10, "height": 0})"));
  Json profile = normalize_profile(raw(R"({"name": "N", "imageBig": "big", "following": "3"})"), "42");
  EXPECT_EQ(profile["user_id"], "42");
  EXPECT_EQ(profile["avatar"], "big");
  EXPECT_EQ(profile["following"], 3);
  EXPECT_EQ(profile["raw"]["name"], "N");
  // The user id comes from the caller, so a null reply still gives a profile, with an empty object
  // as its raw part.
  EXPECT_EQ(normalize_profile(nullptr, "7")["raw"], Json::object());
}

}  // namespace
}  // namespace nimbrel
