/*
 * Turns pixiv operations into client requests and the replies into normalised records. A typical
 * method builds a path and a parameter array, lets client_ fetch it, unwraps the reply with
 * body_of and passes the result to a normalizing or listing function. Ids go through url_id before
 * they enter a path, search words through path_escape. Some methods let errors through while
 * others return an empty result instead; user_works and series ask the abort check before they
 * swallow one, so a cancellation is not mistaken for a missing work.
 */
#include "pixiv/web_api.hpp"

#include <algorithm>
#include <map>
#include <set>

#include "core/config.hpp"
#include "core/errors.hpp"
#include "core/text.hpp"
#include "core/values.hpp"
#include "pixiv/errors.hpp"
#include "pixiv/form_encoding.hpp"
#include "pixiv/listings.hpp"
#include "pixiv/work.hpp"

namespace nimbrel {
namespace {

// An id becomes a segment of a pixiv URL: anything but digits could change the path or add a
// query, whichever caller let it through.
const std::string& url_id(const std::string& id) {
  // The search finds no offending character in an empty string, so emptiness needs its own test.
  if (id.empty() || id.find_first_not_of("0123456789") != std::string::npos)
    throw ValueError("ID 无效：" + id);
  return id;
}

// Lifetimes handed to cached_json: work details and page lists use the shorter one, author
// profiles the longer.
constexpr double kDetailTtl = 60;
constexpr double kProfileTtl = 300;
constexpr std::size_t kBatch = 48;

// Parameters are an array of name and value pairs, not an object, so that a name can repeat, as
// "ids[]" does in user_works.
Json lang() { return Json::array({Json::array({"lang", "zh"})}); }

std::string url_text(const Json& urls, const char* key) {
  const Json& v = reply_field(urls, key);
  return truthy(v) ? as_text(v) : std::string();
}

}  // namespace

// Works in two passes because a "+" stands for a blank only in form data, not in a path: "a b+c"
// first becomes "a+b%2Bc", then "a%20b%2Bc".
std::string path_escape(const std::string& text) {
  std::string out = form_escape(text);
  std::string result;
  result.reserve(out.size());
  for (char c : out) {
    if (c == '+') {
      result += "%20";  // form_escape turned a blank into "+"; a literal "+" is already %2B
    } else {
      result.push_back(c);
    }
  }
  return result;
}

bool PixivApi::has_cookie() const { return !text::trim(client_.current_settings().cookie).empty(); }

Json PixivApi::self_info(const AbortCheck& abort) {
  Json reply = client_.get_json("/ajax/user/self", lang(), {}, abort);
  const Json& user = reply_field(reply, "userData");
  // Null, not an exception, marks a reply without an account; check_login turns it into a refusal.
  if (!user.is_object()) return nullptr;
  // A falsy first choice moves on to the second, and when both are falsy the field becomes an
  // empty string, so the three fields of the record are present either way.
  auto pick = [&](const char* a, const char* b) {
    const Json& v = truthy(reply_field(user, a)) ? reply_field(user, a) : reply_field(user, b);
    return truthy(v) ? as_text(v) : std::string();
  };
  return {{"user_id", pick("userId", "id")},
          {"name", pick("name", "pixivId")},
          {"avatar", pick("image", "imageBig")}};
}

Json PixivApi::check_login(const AbortCheck& abort) {
  // `reason` is the text for people; `failure` the kind, as in error replies: "login" when the
  // cookie is at fault, else what kept the check from pixiv.
  auto refused = [](const std::string& reason, FailureReason failure = FailureReason::login) {
    Json result = {{"logged_in", false}, {"reason", reason}};
    if (const std::string code = reason_code(failure); !code.empty()) result["failure"] = code;
    return result;
  };
  // Settled locally: without a cookie no request is made.
  if (!has_cookie()) return refused("未设置 Cookie");
  Json info;
  try {
    info = self_info(abort);
  } catch (const AuthRequired&) {
    // This handler comes before the general one so that a rejected cookie gets a fixed text and
    // the default login kind, while other errors keep their own message and reason.
    return refused("Cookie 已失效");
  } catch (const PixivError& e) {
    return refused(e.what(), e.reason());
  }
  if (info.is_null()) return refused("Cookie 无效或已过期");
  Json result = {{"logged_in", true}};
  result.update(info);
  return result;
}

Json PixivApi::illust_detail(const std::string& pid, const AbortCheck& abort) {
  std::string path = "/ajax/illust/" + url_id(pid);
  const Json body = body_of(client_.cached_json(path, lang(), kDetailTtl, abort));
  // The type matters to get_work, which goes on to the novel only when it sees NotFound.
  if (!truthy(body)) throw NotFound("作品不存在或不可见", 404, path);
  return normalize_work(body);
}

Json PixivApi::novel_detail(const std::string& nid, const AbortCheck& abort) {
  std::string path = "/ajax/novel/" + url_id(nid);
  const Json body = body_of(client_.cached_json(path, lang(), kDetailTtl, abort));
  if (!truthy(body)) throw NotFound("小说不存在或不可见", 404, path);
  Json work = normalize_work(body, kNovel);
  const Json& content = reply_field(body, "content");
  std::string text = content.is_null() ? std::string() : as_text(content);
  // The count is taken from either of two names; when it comes out as 0, the length of the text
  // itself is used below.
  long long chars = to_int(truthy(reply_field(body, "charCount")) ? reply_field(body, "charCount")
                                                                  : reply_field(body, "characterCount"));
  work["char_count"] = chars ? chars : static_cast<long long>(text::length(text));
  const Json& description = truthy(reply_field(body, "description")) ? reply_field(body, "description")
                                                                     : reply_field(body, "caption");
  work["description"] = truthy(description) ? as_text(description) : std::string();
  work["novel_text"] = text;
  Json images = Json::array();
  const Json& embedded = reply_field(body, "textEmbeddedImages");
  if (embedded.is_object()) {
    // Only the addresses are kept, in the order the object is walked; the keys are dropped. The
    // original size is preferred, and an image with neither size still adds an empty string.
    for (const auto& [key, image] : embedded.items()) {
      if (!image.is_object()) continue;
      const Json& urls = reply_field(image, "urls");
      std::string url = url_text(urls, "original");
      images.push_back(url.empty() ? url_text(urls, "1200x1200") : url);
    }
  }
  work["embedded_images"] = std::move(images);
  return work;
}

Json PixivApi::get_work(const std::string& pid, const AbortCheck& abort) {
  // Errors other than NotFound pass straight through, so a broken connection does not trigger a
  // second lookup as a novel.
  try {
    return illust_detail(pid, abort);
  } catch (const NotFound&) {
    return novel_detail(pid, abort);
  }
}

std::vector<Json> PixivApi::pages(const std::string& pid, const AbortCheck& abort) {
  const Json body =
      body_of(client_.cached_json("/ajax/illust/" + url_id(pid) + "/pages", lang(), kDetailTtl, abort));
  std::vector<Json> out;
  if (body.is_array()) {
    for (const auto& page : body) out.push_back(normalize_page(page));
  }
  // A body that is not an array ends up here too, so a caller that gets a result can count on at
  // least one page.
  if (out.empty()) throw PixivError("作品页列表为空");
  return out;
}

Json PixivApi::ugoira_meta(const std::string& pid, const AbortCheck& abort) {
  // Fetched through get_json, not cached_json, and returned as the reply has it, without
  // normalizing.
  Json body = body_of(client_.get_json("/ajax/illust/" + url_id(pid) + "/ugoira_meta", lang(), {}, abort));
  if (!truthy(body)) throw PixivError("动图元数据为空");
  return body;
}

Json PixivApi::user_profile(const std::string& uid, const AbortCheck& abort) {
  // The uid is passed on as well, to stand in when the body carries no userId.
  return normalize_profile(
      body_of(client_.cached_json("/ajax/user/" + url_id(uid), lang(), kProfileTtl, abort)), uid);
}

Json PixivApi::user_all(const std::string& uid, const AbortCheck& abort) {
  const Json body =
      body_of(client_.get_json("/ajax/user/" + url_id(uid) + "/profile/all", lang(), {}, abort));
  return profile_all_ids(body);
}

Json PixivApi::user_works(const std::string& uid, const std::vector<std::string>& ids,
                          const std::string& kind, const AbortCheck& abort) {
  Json result = Json::object();
  // 100 ids make three requests, starting at 0, 48 and 96, the last with 4 ids. An empty list
  // makes none and returns an empty object.
  for (std::size_t start = 0; start < ids.size(); start += kBatch) {
    Json params = Json::array();
    for (std::size_t i = start; i < std::min(ids.size(), start + kBatch); ++i) {
      params.push_back(Json::array({"ids[]", ids[i]}));
    }
    params.push_back(Json::array({"work_category", kind}));
    params.push_back(Json::array({"is_first_page", "1"}));
    params.push_back(Json::array({"lang", "zh"}));
    Json reply;
    try {
      reply = client_.get_json("/ajax/user/" + url_id(uid) + "/profile/illusts", params, {}, abort);
    } catch (const PixivError&) {
      // Without this a cancelled call would carry on with the remaining batches and return as if
      // it had finished.
      if (aborted(abort)) throw;
      continue;  // the caller looks the missing ids up one by one
    }
    add_summaries(body_of(reply), kind, result);
  }
  return result;
}

Json PixivApi::search(const std::string& word, int page, const std::string& order, const std::string& mode,
                      const std::string& search_type, const AbortCheck& abort) {
  bool novels = search_type == "novel";
  // The word is sent twice: escaped here as a path segment, and as given in the "word" parameter
  // below.
  std::string path =
      std::string(novels ? "/ajax/search/novels/" : "/ajax/search/artworks/") + path_escape(word);
  Json params =
      Json::array({Json::array({"word", word}), Json::array({"order", order}), Json::array({"mode", mode}),
                   Json::array({"p", page}), Json::array({"ai_type", 0}), Json::array({"lang", "zh"})});
  return search_listing(body_of(client_.get_json(path, params, {}, abort)), page, novels);
}

Json PixivApi::ranking(const std::string& mode, const std::string& date, int page, const AbortCheck& abort) {
  Json params = Json::array({Json::array({"mode", mode}), Json::array({"content", "all"}),
                             Json::array({"p", page}), Json::array({"format", "json"})});
  // Without a date the parameter is left out altogether rather than sent empty.
  if (!date.empty()) params.push_back(Json::array({"date", date}));
  // Unlike the /ajax calls, this reply goes to the listing function without body_of, and the
  // request names the ranking page's own address as its third argument.
  return ranking_listing(client_.get_json("/ranking.php", params, config().pixiv + "/ranking.php", abort),
                         date, page);
}

Json PixivApi::bookmarks(const std::string& uid, const std::string& tag, long long offset, long long limit,
                         const std::string& rest, const AbortCheck& abort) {
  Json params =
      Json::array({Json::array({"tag", tag}), Json::array({"offset", offset}), Json::array({"limit", limit}),
                   Json::array({"rest", rest}), Json::array({"lang", "zh"})});
  return bookmarks_listing(
      body_of(client_.get_json("/ajax/user/" + url_id(uid) + "/illusts/bookmarks", params, {}, abort)),
      offset);
}

Json PixivApi::following(const std::string&, int page, const AbortCheck& abort) {
  const std::string path = "/ajax/follow_latest/illust";
  // Checked before any request, which is why the status is 0.
  if (!has_cookie()) throw AuthRequired("关注动态需要先设置 Pixiv 登录 Cookie", 0, path);
  Json params =
      Json::array({Json::array({"p", page}), Json::array({"mode", "all"}), Json::array({"lang", "zh"})});
  Json reply;
  try {
    reply = client_.get_json(path, params, {}, abort);
  } catch (const AuthRequired&) {
    // Already the right type; rethrown here so that the handler below cannot replace its message.
    throw;
  } catch (const PixivError& e) {
    // A missing login can also show up as status 400 or as this message text, so both are
    // converted to AuthRequired. Anything else is rethrown as it was, keeping its concrete type.
    if (e.status() == 400 || std::string(e.what()).find("不正确的请求") != std::string::npos) {
      throw AuthRequired("关注动态需要有效登录（Cookie 可能已失效）", e.status(), path);
    }
    throw;
  }
  return following_listing(body_of(reply), page);
}

Json PixivApi::series(const std::string& series_id, int page, const AbortCheck& abort) {
  Json params = Json::array({Json::array({"p", page}), Json::array({"lang", "zh"})});
  const Json body = body_of(client_.get_json("/ajax/series/" + url_id(series_id), params, {}, abort));
  // The callback looks up a single work for series_listing. An empty optional means the work could
  // not be loaded, so one hidden or malformed work does not fail the whole page; a cancellation is
  // still rethrown. ValueError arises when url_id refuses the id or normalize_work finds none in
  // the data.
  return series_listing(body, series_id, page, [&](const std::string& id) {
    try {
      return std::optional<Json>(illust_detail(id, abort));
    } catch (const PixivError&) {
      if (aborted(abort)) throw;
    } catch (const ValueError&) {
    }
    return std::optional<Json>();
  });
}

Json PixivApi::series_all(const std::string& series_id, const AbortCheck& abort) {
  // Page 1 is fetched first because it tells how many pages there are; with a last_page of 1 the
  // loop below does not run.
  Json first = series(series_id, 1, abort);
  Json works = first["works"];
  std::set<std::string> seen;
  for (const auto& w : works) seen.insert(w["id"].get<std::string>());
  long long last_page = first["last_page"].get<long long>();
  for (long long page = 2; page <= last_page; ++page) {
    Json more = series(series_id, static_cast<int>(page), abort);
    for (auto& w : more["works"]) {
      // insert reports true only for an id not met before: if page 1 holds works 1 and 2 and page
      // 2 holds 2 and 3, only 3 is appended.
      if (seen.insert(w["id"].get<std::string>()).second) works.push_back(std::move(w));
    }
  }
  // Sorted once all pages are merged, since sorting page by page would not order works across
  // pages. The other fields of the result remain those of page 1.
  sort_by_series_order(works);
  first["works"] = std::move(works);
  return first;
}

Json PixivApi::bookmark_data(const std::string& pid, const AbortCheck& abort) {
  try {
    Json body = body_of(client_.get_json("/ajax/illust/" + url_id(pid) + "/bookmarkData", lang(), {}, abort));
    // A body of another shape and a PixivError both give an empty object, so a caller can read
    // members without checking the type first.
    return body.is_object() ? body : Json::object();
  } catch (const PixivError&) {
    return Json::object();
  }
}

std::string PixivApi::novel_text(const std::string& nid, const AbortCheck& abort) {
  try {
    Json body = body_of(client_.get_json("/ajax/novel/" + url_id(nid) + "/content", lang(), {}, abort));
    // The text may sit in an object under "content" or "text", or be the body itself. A PixivError
    // gives an empty string, so an empty result does not prove that the novel has no text.
    if (body.is_object()) {
      const Json& text =
          truthy(reply_field(body, "content")) ? reply_field(body, "content") : reply_field(body, "text");
      return text.is_null() ? std::string() : as_text(text);
    }
    return body.is_null() ? std::string() : as_text(body);
  } catch (const PixivError&) {
    return {};
  }
}

}  // namespace nimbrel
