/*
 * Answers the front end's browsing requests by reading pixiv through PixivApi and reshaping the
 * results into JSON replies. An invalid id or an empty search word is refused by an exception
 * before pixiv is asked. Works then become views through work_view or work_views, and listings
 * also pass through marked_updates, which compares them with the history in the store. Paging by
 * id happens here for user pages, while search, ranking, bookmarks and following hand a page or
 * offset on to pixiv. No state is kept here between requests; what is shared lies in the services.
 */
#include "api/browse_api.hpp"

#include <algorithm>
#include <set>

#include "api/work_view.hpp"
#include "core/errors.hpp"
#include "core/text.hpp"
#include "core/values.hpp"
#include "download/work_updates.hpp"
#include "http/handler.hpp"
#include "pixiv/client.hpp"
#include "pixiv/errors.hpp"
#include "pixiv/links.hpp"
#include "pixiv/web_api.hpp"
#include "pixiv/work.hpp"
#include "settings/settings.hpp"

namespace nimbrel {
namespace {

// Built anew for each call around the shared client, so the object itself carries nothing from one
// request to the next.
PixivApi api(Services& services) { return PixivApi(services.client); }

// An empty string fails too, so a missing id is refused by the same test as a malformed one. The
// plain range check keeps the answer independent of the locale.
bool all_digits(const std::string& s) {
  return !s.empty() && std::all_of(s.begin(), s.end(), [](char c) { return c >= '0' && c <= '9'; });
}

// An integer query value; a value that does not read as one counts as absent.
std::optional<long long> int_param(const Request& req, const std::string& key) {
  std::string value = req.param(key);
  if (value.empty()) return std::nullopt;
  return parse_int(Json(value));
}

// The value is not trimmed, so " 123" is refused with 400 just like "abc" or an absent id.
std::string digits_param(const Request& req, const char* message) {
  std::string id = req.param("id");
  if (!all_digits(id)) throw ApiError(message, 400);
  return id;
}

// Callers read an empty result as no account being known.
std::string logged_in_user(Services& services) { return services.settings.text_setting("user_id"); }

Json ok_reply() { return Json{{"ok", true}}; }

// Marks each listed work whose listing shows a newer version than the history holds ("updated"),
// so that its card tells it from the listing alone: one store lookup per page, no pixiv request.
Json marked_updates(Services& services, Json views) {
  // A separate copy, so the listed works stay as they came while the loop adds a key to the views.
  const std::vector<Json> listed(views.begin(), views.end());
  const WorkUpdates updates(services.store, listed);
  for (auto& view : views) view["updated"] = updates.updated(as_text(view.value("id", Json())));
  return views;
}

// The profile is an extra beside a work: whatever the lookup throws becomes null, so the work is
// still shown. An empty uid costs no request.
Json fetch_profile_or_null(PixivApi& pixiv, const std::string& uid) {
  if (uid.empty()) return nullptr;
  try {
    return pixiv.user_profile(uid);
  } catch (const std::exception&) {
    return nullptr;
  }
}

// The three lists must be present, since indexing a const Json by a missing key is undefined
// rather than null.
Json id_counts(const Json& all) {
  return {{"illust", all["illust"].size()}, {"manga", all["manga"].size()}, {"novel", all["novel"].size()}};
}

// An id that does not read as a number counts as 0 and so sorts behind the real ones.
long long numeric_id(const std::string& id) { return parse_int(Json(id), 0).value_or(0); }

// Summaries for the page's ids, novels asked for as novels; gaps filled by detail lookups. The
// works keep the order of `ids`.
Json works_by_ids(PixivApi& pixiv, const std::string& uid, const std::vector<std::string>& ids,
                  const std::set<std::string>& novel_ids) {
  // Novels have their own listing request, so the ids are split by type first; the loop over `ids`
  // below restores the mixed order.
  std::vector<std::string> novels, others;
  for (const auto& id : ids) (novel_ids.count(id) ? novels : others).push_back(id);
  Json found = pixiv.user_works(uid, others, "illustManga");
  found.update(pixiv.user_works(uid, novels, "novel"));
  Json works = Json::array();
  for (const auto& id : ids) {
    if (found.contains(id)) {
      works.push_back(found[id]);
      continue;
    }
    // An id without a summary gets one lookup of its own. If that fails with one of these two
    // errors the work is left out, so 24 ids may give 23 works; other exceptions end the request.
    try {
      works.push_back(pixiv.get_work(id));
    } catch (const PixivError&) {
    } catch (const ValueError&) {
    }
  }
  return works;
}

// Pages over the author's complete id list and asks for summaries of the chosen slice alone, so
// the cost follows `limit` and not the number of works. `offset` must not be negative, as it
// indexes the list; api_user clamps it.
Json user_page(Services& services, const std::string& uid, const std::string& kind, long long limit,
               long long offset) {
  PixivApi pixiv = api(services);
  Json profile = pixiv.user_profile(uid);
  Json all = pixiv.user_all(uid);
  std::vector<std::string> kinds;
  if (kind == "all") {
    kinds = {"illust", "manga", "novel"};
  } else if (kind == "illust" || kind == "manga" || kind == "novel") {
    kinds = {kind};
  } else {
    // An unknown kind means pictures without novels.
    kinds = {"illust", "manga"};
  }
  std::vector<std::string> ids;
  for (const auto& k : kinds) {
    for (const auto& id : all[k]) ids.push_back(id.get<std::string>());
  }
  // Merges the kinds into one list, highest id first. The ids are compared as numbers because as
  // text "99" would come before "100".
  std::stable_sort(ids.begin(), ids.end(),
                   [](const std::string& a, const std::string& b) { return numeric_id(a) > numeric_id(b); });
  auto total = static_cast<long long>(ids.size());
  // With 50 ids, offset 48 and limit 24 the loop takes entries 48 and 49 and stops at the total.
  // An offset past the end gives an empty page.
  std::vector<std::string> page;
  for (long long i = offset; i < total && static_cast<long long>(page.size()) < limit; ++i)
    page.push_back(ids[i]);
  // Tells works_by_ids which ids of the page to request as novels, whatever kinds were chosen.
  std::set<std::string> novel_ids;
  for (const auto& id : all["novel"]) novel_ids.insert(id.get<std::string>());
  Json reply = ok_reply();
  reply["kind"] = "user";
  reply["profile"] = profile;
  reply["counts"] = id_counts(all);
  reply["works"] = marked_updates(services, work_views(works_by_ids(pixiv, uid, page, novel_ids)));
  reply["total"] = total;
  reply["offset"] = offset;
  reply["limit"] = limit;
  // Counts the ids taken, not the works found, so a work left out by works_by_ids does not disturb
  // paging. In the example above 48 + 2 < 50 is false, so the list ends there.
  reply["has_more"] = offset + static_cast<long long>(page.size()) < total;
  return reply;
}

Json series_reply(Services& services, const std::string& id) {
  Json all = api(services).series_all(id);
  return {{"id", id},
          {"title", all["title"]},
          {"description", all["description"]},
          {"total", all["total"]},
          {"works", marked_updates(services, work_views(all["works"]))}};
}

Json work_reply(const Json& work) {
  Json reply = ok_reply();
  reply["kind"] = "work";
  reply["work"] = work_view(work);
  return reply;
}

// The first 24 works of all kinds. The profile appears under both "profile" and "user" in this
// reply.
Json author_reply(Services& services, const std::string& uid) {
  Json reply = user_page(services, uid, "all", 24, 0);
  reply["user"] = reply["profile"];
  return reply;
}

}  // namespace

// A link says by itself what it points to, so the `kind` parameter matters just for a bare number.
Json api_resolve(Services& services, const Request& req, const RouteParams&) {
  std::string q = text::trim(req.param("q"));
  std::string kind = req.param("kind", "auto");
  if (q.empty()) throw ApiError("请输入作品 ID、作者 UID 或 Pixiv 链接", 400);
  const PixivLink link = parse_pixiv_link(q);
  switch (link.kind) {
    case PixivLink::Kind::kSeries: {
      Json reply = ok_reply();
      reply["kind"] = "series";
      reply["series"] = series_reply(services, link.id);
      return reply;
    }
    case PixivLink::Kind::kWork:
      return work_reply(api(services).get_work(link.id));
    case PixivLink::Kind::kUser:
      return author_reply(services, link.id);
    case PixivLink::Kind::kNumber:
      // With "auto" a number is tried as a work id first and taken as an author UID when pixiv
      // reports an error. With "work" that error goes to the caller, and with another kind the
      // work lookup is skipped.
      if (kind == "auto" || kind == "work") {
        try {
          return work_reply(api(services).get_work(q));
        } catch (const PixivError&) {
          if (kind == "work") throw;
        }
      }
      return author_reply(services, q);
    case PixivLink::Kind::kNone:
      break;
  }
  throw ApiError("无法识别的输入，请输入作品 ID / 作者 UID / Pixiv 链接", 400);
}

// The work itself must load, or the error goes to the caller; the page list and the author's
// profile may fail and leave an empty list and null.
Json api_illust(Services& services, const Request& req, const RouteParams&) {
  std::string id = digits_param(req, "作品 ID 无效");
  PixivApi pixiv = api(services);
  Json work = pixiv.illust_detail(id);
  // Absent, unreadable, zero and negative limits all mean every page; limit=3 stops once three are
  // in the list.
  long long limit = int_param(req, "limit").value_or(0);
  Json pages = Json::array();
  try {
    for (auto& page : pixiv.pages(id)) {
      if (limit > 0 && static_cast<long long>(pages.size()) >= limit) break;
      pages.push_back(std::move(page));
    }
  } catch (const PixivError&) {
    pages = Json::array();
  }
  Json view = work_view(work);
  view["user"] = fetch_profile_or_null(pixiv, work["user_id"].get<std::string>());
  Json reply = ok_reply();
  reply["work"] = std::move(view);
  reply["pages"] = std::move(pages);
  reply["novel"] = nullptr;
  return reply;
}

Json api_novel(Services& services, const Request& req, const RouteParams&) {
  constexpr std::size_t kPreviewChars = 5000;
  std::string id = digits_param(req, "小说 ID 无效");
  bool full = parse_bool(Json(req.param("full", "0")));
  PixivApi pixiv = api(services);
  Json work = pixiv.novel_detail(id);
  std::string text = work["novel_text"].get<std::string>();
  // A text of exactly 5000 goes out whole, a longer one is cut to 5000 unless `full` is set. The
  // flag lets the reader of the reply tell a preview from a complete text.
  bool truncated = !full && text::length(text) > kPreviewChars;
  Json view = work_view(work);
  view["user"] = fetch_profile_or_null(pixiv, work["user_id"].get<std::string>());
  view["novel_text"] = truncated ? text::cut(text, kPreviewChars) : text;
  view["text_truncated"] = truncated;
  Json reply = ok_reply();
  reply["work"] = std::move(view);
  return reply;
}

Json api_user(Services& services, const Request& req, const RouteParams&) {
  std::string uid = text::trim(req.param("id"));
  // Without a stored account the uid stays empty here and the digit check below refuses it.
  if (uid.empty() || uid == "self") uid = logged_in_user(services);
  if (!all_digits(uid)) throw ApiError("作者 UID 无效", 400);
  long long limit = int_param(req, "limit").value_or(48);
  // Zero counts as not given: 0 becomes 48, while -5 becomes 1 and 500 becomes 100.
  if (limit == 0) limit = 48;
  limit = clamp(limit, 1LL, 100LL);
  long long offset = std::max(0LL, int_param(req, "offset").value_or(0));
  return user_page(services, uid, req.param("kind", "all"), limit, offset);
}

// Returns the complete id lists without paging or summaries, so one listing call is enough however
// many works there are.
Json api_user_ids(Services& services, const Request& req, const RouteParams&) {
  std::string uid = digits_param(req, "作者 UID 无效");
  Json all = api(services).user_all(uid);
  Json reply = ok_reply();
  reply["uid"] = uid;
  reply["illust"] = all["illust"];
  reply["manga"] = all["manga"];
  reply["novel"] = all["novel"];
  reply["counts"] = id_counts(all);
  return reply;
}

Json api_search(Services& services, const Request& req, const RouteParams&) {
  std::string word = text::trim(req.param("word"));
  if (word.empty()) throw ApiError("请输入搜索关键词", 400);
  long long page = std::max(1LL, int_param(req, "page").value_or(1));
  // Anything but "novel", an absent type included, searches artworks.
  std::string type = req.param("type") == "novel" ? "novel" : "artwork";
  Json found = api(services).search(word, static_cast<int>(page), req.param("order", "date_d"),
                                    req.param("mode", "all"), type);
  Json reply = ok_reply();
  reply["word"] = word;
  reply["type"] = type;
  reply["works"] = marked_updates(services, work_views(found["works"]));
  reply["total"] = found["total"];
  reply["page"] = found["page"];
  reply["last_page"] = found["last_page"];
  return reply;
}

// `type` filters the page after pixiv has delivered it, so a reply may hold few works or none
// while more pages follow. A type other than "novel" and "work" lets all entries through.
Json api_ranking(Services& services, const Request& req, const RouteParams&) {
  std::string mode = req.param("mode", "daily");
  std::string date = req.param("date");
  long long page = std::max(1LL, int_param(req, "page").value_or(1));
  std::string type = req.param("type", "all");
  Json found = api(services).ranking(mode, date, static_cast<int>(page));
  Json works = Json::array();
  for (const auto& w : found["works"]) {
    bool novel = to_int(w["type"]) == kNovel;
    if ((type == "novel" && !novel) || (type == "work" && novel)) continue;
    works.push_back(work_view(w));
  }
  Json reply = ok_reply();
  reply["works"] = marked_updates(services, std::move(works));
  reply["page"] = page;
  reply["date"] = found["date"];
  reply["mode"] = mode;
  reply["has_more"] = found["next_page"];
  return reply;
}

// Without a uid the stored account is used. If there is none, AuthRequired is thrown instead of
// ApiError, as logging in would help where correcting the input would not.
Json api_bookmarks(Services& services, const Request& req, const RouteParams&) {
  std::string uid = req.param("uid");
  if (uid.empty()) uid = logged_in_user(services);
  if (uid.empty()) throw AuthRequired("收藏需要先设置 Pixiv 登录 Cookie");
  if (!all_digits(uid)) throw ApiError("用户 UID 无效", 400);
  long long offset = std::max(0LL, int_param(req, "offset").value_or(0));
  Json found = api(services).bookmarks(uid, req.param("tag"), offset);
  Json reply = ok_reply();
  reply["works"] = marked_updates(services, work_views(found["works"]));
  reply["total"] = found["total"];
  reply["offset"] = offset;
  reply["has_more"] = found["next"];
  reply["uid"] = uid;
  return reply;
}

// Picks the user as api_bookmarks does, but pages by a number starting at 1 instead of an offset.
Json api_following(Services& services, const Request& req, const RouteParams&) {
  std::string uid = req.param("uid");
  if (uid.empty()) uid = logged_in_user(services);
  if (uid.empty()) throw AuthRequired("关注动态需要先设置 Pixiv 登录 Cookie");
  if (!all_digits(uid)) throw ApiError("用户 UID 无效", 400);
  long long page = std::max(1LL, int_param(req, "page").value_or(1));
  Json found = api(services).following(uid, static_cast<int>(page));
  Json reply = ok_reply();
  reply["works"] = marked_updates(services, work_views(found["works"]));
  reply["page"] = page;
  reply["total"] = found["total"];
  reply["has_more"] = found["next"];
  return reply;
}

// Nests the series under "series", as api_resolve does for a series link.
Json api_series(Services& services, const Request& req, const RouteParams&) {
  std::string id = digits_param(req, "系列 ID 无效");
  Json reply = ok_reply();
  reply["series"] = series_reply(services, id);
  return reply;
}

}  // namespace nimbrel
