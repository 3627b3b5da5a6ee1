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
#include "pixiv/work.hpp"

namespace nimbrel {
namespace {

// An id becomes a segment of a pixiv URL: anything but digits could change the path or add a
// query, whichever caller let it through.
const std::string& url_id(const std::string& id) {
  if (id.empty() || id.find_first_not_of("0123456789") != std::string::npos)
    throw ValueError("ID 无效：" + id);
  return id;
}

constexpr double kDetailTtl = 60;
constexpr double kProfileTtl = 300;
constexpr std::size_t kBatch = 48;

Json lang() { return Json::array({Json::array({"lang", "zh"})}); }

const Json& body_of(const Json& reply) {
  static const Json kNull = nullptr;
  if (!reply.is_object()) return kNull;
  auto it = reply.find("body");
  return it == reply.end() ? kNull : *it;
}

const Json& field(const Json& obj, const char* key) {
  static const Json kNull = nullptr;
  if (!obj.is_object()) return kNull;
  auto it = obj.find(key);
  return it == obj.end() ? kNull : *it;
}

// Normalises every entry that has an id; list replies mix in entries that are not works.
Json normalize_list(const Json& rows, std::optional<int> type = std::nullopt) {
  Json works = Json::array();
  if (!rows.is_array()) return works;
  for (const auto& row : rows) {
    if (!row.is_object()) continue;
    try {
      works.push_back(normalize_work(row, type));
    } catch (const ValueError&) {
    }
  }
  return works;
}

std::string url_text(const Json& urls, const char* key) {
  const Json& v = field(urls, key);
  return truthy(v) ? as_text(v) : std::string();
}

std::optional<double> series_order_of(const Json& work) {
  const Json& order = field(work, "series_order");
  if (order.is_null() || order.is_boolean()) return std::nullopt;
  return parse_float(order);
}

// Stable sort by series order, works without one last.
void sort_by_series_order(Json& works) {
  std::vector<Json> list(works.begin(), works.end());
  std::stable_sort(list.begin(), list.end(), [](const Json& a, const Json& b) {
    auto oa = series_order_of(a);
    auto ob = series_order_of(b);
    if (!oa || !ob) return oa.has_value() && !ob.has_value();
    return *oa < *ob;
  });
  works = Json(std::move(list));
}

}  // namespace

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
  const Json& user = field(reply, "userData");
  if (!user.is_object()) return nullptr;
  auto pick = [&](const char* a, const char* b) {
    const Json& v = truthy(field(user, a)) ? field(user, a) : field(user, b);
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
  if (!has_cookie()) return refused("未设置 Cookie");
  Json info;
  try {
    info = self_info(abort);
  } catch (const AuthRequired&) {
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
  if (!truthy(body)) throw NotFound("作品不存在或不可见", 404, path);
  return normalize_work(body);
}

Json PixivApi::novel_detail(const std::string& nid, const AbortCheck& abort) {
  std::string path = "/ajax/novel/" + url_id(nid);
  const Json body = body_of(client_.cached_json(path, lang(), kDetailTtl, abort));
  if (!truthy(body)) throw NotFound("小说不存在或不可见", 404, path);
  Json work = normalize_work(body, kNovel);
  const Json& content = field(body, "content");
  std::string text = content.is_null() ? std::string() : as_text(content);
  long long chars =
      to_int(truthy(field(body, "charCount")) ? field(body, "charCount") : field(body, "characterCount"));
  work["char_count"] = chars ? chars : static_cast<long long>(text::length(text));
  const Json& description =
      truthy(field(body, "description")) ? field(body, "description") : field(body, "caption");
  work["description"] = truthy(description) ? as_text(description) : std::string();
  work["novel_text"] = text;
  Json images = Json::array();
  const Json& embedded = field(body, "textEmbeddedImages");
  if (embedded.is_object()) {
    for (const auto& [key, image] : embedded.items()) {
      if (!image.is_object()) continue;
      const Json& urls = field(image, "urls");
      std::string url = url_text(urls, "original");
      images.push_back(url.empty() ? url_text(urls, "1200x1200") : url);
    }
  }
  work["embedded_images"] = std::move(images);
  return work;
}

Json PixivApi::get_work(const std::string& pid, const AbortCheck& abort) {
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
  if (out.empty()) throw PixivError("作品页列表为空");
  return out;
}

Json PixivApi::ugoira_meta(const std::string& pid, const AbortCheck& abort) {
  Json body = body_of(client_.get_json("/ajax/illust/" + url_id(pid) + "/ugoira_meta", lang(), {}, abort));
  if (!truthy(body)) throw PixivError("动图元数据为空");
  return body;
}

Json PixivApi::user_profile(const std::string& uid, const AbortCheck& abort) {
  return normalize_profile(
      body_of(client_.cached_json("/ajax/user/" + url_id(uid), lang(), kProfileTtl, abort)), uid);
}

Json PixivApi::user_all(const std::string& uid, const AbortCheck& abort) {
  const Json body =
      body_of(client_.get_json("/ajax/user/" + url_id(uid) + "/profile/all", lang(), {}, abort));
  auto ids = [&](const char* key) {
    Json list = Json::array();
    const Json& works = field(body, key);
    if (works.is_object()) {
      for (const auto& [id, unused] : works.items()) list.push_back(id);
    }
    return list;
  };
  return {{"illust", ids("illusts")}, {"manga", ids("manga")}, {"novel", ids("novels")}};
}

Json PixivApi::user_works(const std::string& uid, const std::vector<std::string>& ids,
                          const std::string& kind, const AbortCheck& abort) {
  Json result = Json::object();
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
      if (aborted(abort)) throw;
      continue;  // the caller looks the missing ids up one by one
    }
    const Json& works = field(body_of(reply), "works");
    if (!works.is_object()) continue;
    for (const auto& [key, summary] : works.items()) {
      try {
        // Novel summaries carry no type of their own; without this they would list as illustrations.
        result[key] = normalize_work(summary, kind == "novel" ? std::optional<int>(kNovel) : std::nullopt);
      } catch (const ValueError&) {
      }
    }
  }
  return result;
}

Json PixivApi::search(const std::string& word, int page, const std::string& order, const std::string& mode,
                      const std::string& search_type, const AbortCheck& abort) {
  bool novels = search_type == "novel";
  std::string path =
      std::string(novels ? "/ajax/search/novels/" : "/ajax/search/artworks/") + path_escape(word);
  Json params =
      Json::array({Json::array({"word", word}), Json::array({"order", order}), Json::array({"mode", mode}),
                   Json::array({"p", page}), Json::array({"ai_type", 0}), Json::array({"lang", "zh"})});
  const Json body = body_of(client_.get_json(path, params, {}, abort));
  const Json& illust = field(body, "illustManga");
  const Json& novel = field(body, "novel");
  const Json& listing = novels ? novel : illust;
  const Json& counted = truthy(illust) ? illust : novel;
  Json result = Json::object();
  result["works"] =
      normalize_list(field(listing, "data"), novels ? std::optional<int>(kNovel) : std::nullopt);
  result["total"] = to_int(field(counted, "total"), 0);
  result["page"] = page;
  result["last_page"] = to_int(field(counted, "lastPage"), 1);
  return result;
}

Json PixivApi::ranking(const std::string& mode, const std::string& date, int page, const AbortCheck& abort) {
  Json params = Json::array({Json::array({"mode", mode}), Json::array({"content", "all"}),
                             Json::array({"p", page}), Json::array({"format", "json"})});
  if (!date.empty()) params.push_back(Json::array({"date", date}));
  Json reply = client_.get_json("/ranking.php", params, config().pixiv + "/ranking.php", abort);
  const Json& contents = field(reply, "contents");
  Json works = Json::array();
  std::size_t rows = 0;
  if (contents.is_array()) {
    rows = contents.size();
    for (const auto& source : contents) {
      if (!source.is_object()) continue;
      Json row = source;
      bool illust = row.contains("illust_id");
      if (!row.contains("id")) row["id"] = illust ? row["illust_id"] : field(row, "novel_id");
      if (!row.contains("createDate")) {
        row["createDate"] = row.contains("create_date") ? row["create_date"] : field(row, "date");
      }
      // Ranking rows spell the kind and the page count in snake case; without them every manga
      // and ugoira of a ranking would show as a one-page illustration.
      if (illust && !row.contains("illustType") && row.contains("illust_type"))
        row["illustType"] = row["illust_type"];
      if (!row.contains("pageCount") && row.contains("illust_page_count")) {
        row["pageCount"] = row["illust_page_count"];
      }
      if (!truthy(field(row, "urls"))) {
        const Json& url = field(row, "url");
        row["urls"] = {{"thumb", url}, {"small", url}, {"regular", url}, {"original", url}};
      }
      try {
        works.push_back(normalize_work(row, illust ? kIllust : kNovel));
      } catch (const ValueError&) {
      }
    }
  }
  const Json& reply_date = field(reply, "date");
  Json result = Json::object();
  result["works"] = std::move(works);
  result["page"] = page;
  result["date"] = truthy(reply_date) ? reply_date : Json(date);
  result["next_page"] = rows >= 50;
  return result;
}

Json PixivApi::bookmarks(const std::string& uid, const std::string& tag, long long offset, long long limit,
                         const std::string& rest, const AbortCheck& abort) {
  Json params =
      Json::array({Json::array({"tag", tag}), Json::array({"offset", offset}), Json::array({"limit", limit}),
                   Json::array({"rest", rest}), Json::array({"lang", "zh"})});
  const Json body =
      body_of(client_.get_json("/ajax/user/" + url_id(uid) + "/illusts/bookmarks", params, {}, abort));
  Json works = normalize_list(field(body, "works"));
  long long total = to_int(field(body, "total"), 0);
  bool next = offset + static_cast<long long>(works.size()) < total;
  Json result = Json::object();
  result["works"] = std::move(works);
  result["total"] = total;
  result["offset"] = offset;
  result["next"] = next;
  return result;
}

Json PixivApi::following(const std::string&, int page, const AbortCheck& abort) {
  const std::string path = "/ajax/follow_latest/illust";
  if (!has_cookie()) throw AuthRequired("关注动态需要先设置 Pixiv 登录 Cookie", 0, path);
  Json params =
      Json::array({Json::array({"p", page}), Json::array({"mode", "all"}), Json::array({"lang", "zh"})});
  Json reply;
  try {
    reply = client_.get_json(path, params, {}, abort);
  } catch (const AuthRequired&) {
    throw;
  } catch (const PixivError& e) {
    if (e.status() == 400 || std::string(e.what()).find("不正确的请求") != std::string::npos) {
      throw AuthRequired("关注动态需要有效登录（Cookie 可能已失效）", e.status(), path);
    }
    throw;
  }
  const Json& body = body_of(reply);
  Json works = Json::array();
  const Json& illusts = field(field(body, "thumbnails"), "illust");
  if (illusts.is_array()) {
    for (const auto& source : illusts) {
      if (!source.is_object()) continue;
      Json row = source;
      if (!row.contains("id")) row["id"] = field(row, "illustId");
      if (!row.contains("pageCount")) row["pageCount"] = 1;
      if (!row.contains("urls")) row["urls"] = {{"thumb", field(row, "url")}, {"small", field(row, "url")}};
      try {
        works.push_back(normalize_work(row));
      } catch (const ValueError&) {
      }
    }
  }
  long long total = to_int(field(body, "total"), 0);
  Json result = Json::object();
  result["works"] = std::move(works);
  result["total"] = total;
  result["page"] = page;
  result["next"] = static_cast<long long>(page) * 30 < total;
  return result;
}

Json PixivApi::series(const std::string& series_id, int page, const AbortCheck& abort) {
  Json params = Json::array({Json::array({"p", page}), Json::array({"lang", "zh"})});
  const Json body = body_of(client_.get_json("/ajax/series/" + url_id(series_id), params, {}, abort));
  const Json& page_info = field(body, "page");
  const Json& meta_list = field(body, "illustSeries");
  const Json& meta = meta_list.is_array() && !meta_list.empty() ? meta_list.front() : field(nullptr, "");
  std::string title = truthy(field(meta, "title")) ? as_text(field(meta, "title")) : std::string();
  std::map<std::string, Json> order;
  std::vector<std::string> order_ids;
  const Json& entries = field(page_info, "series");
  if (entries.is_array()) {
    for (const auto& entry : entries) {
      std::string id = as_text(field(entry, "workId"));
      if (id.empty() || order.count(id)) continue;
      order[id] = field(entry, "order");
      order_ids.push_back(id);
    }
  }
  auto complete = [&](Json& work) {
    work["series_order"] = order[work["id"].get<std::string>()];
    work["series_id"] = series_id;
    work["series_title"] = title;
  };
  Json works = Json::array();
  std::set<std::string> found;
  const Json& summaries = field(field(body, "thumbnails"), "illust");
  if (summaries.is_array()) {
    for (const auto& summary : summaries) {
      if (!summary.is_object()) continue;
      Json work;
      try {
        work = normalize_work(summary);
      } catch (const ValueError&) {
        continue;
      }
      const std::string& id = work["id"].get_ref<const std::string&>();
      if (!order.count(id) || found.count(id)) continue;
      found.insert(id);
      complete(work);
      works.push_back(std::move(work));
    }
  }
  for (const auto& id : order_ids) {
    if (found.count(id)) continue;
    try {
      Json work = illust_detail(id, abort);
      complete(work);
      works.push_back(std::move(work));
    } catch (const PixivError&) {
      if (aborted(abort)) throw;
    } catch (const ValueError&) {
    }
  }
  long long total = to_int(field(page_info, "total"), 0);
  if (!total) total = to_int(field(meta, "total"), 0);
  if (!total) total = static_cast<long long>(works.size());
  sort_by_series_order(works);
  Json result = Json::object();
  result["series_id"] = series_id;
  result["title"] = title;
  result["description"] =
      truthy(field(meta, "description")) ? as_text(field(meta, "description")) : std::string();
  result["total"] = total;
  result["page"] = page;
  result["last_page"] = std::max(1LL, (total + 11) / 12);
  result["works"] = std::move(works);
  return result;
}

Json PixivApi::series_all(const std::string& series_id, const AbortCheck& abort) {
  Json first = series(series_id, 1, abort);
  Json works = first["works"];
  std::set<std::string> seen;
  for (const auto& w : works) seen.insert(w["id"].get<std::string>());
  long long last_page = first["last_page"].get<long long>();
  for (long long page = 2; page <= last_page; ++page) {
    Json more = series(series_id, static_cast<int>(page), abort);
    for (auto& w : more["works"]) {
      if (seen.insert(w["id"].get<std::string>()).second) works.push_back(std::move(w));
    }
  }
  sort_by_series_order(works);
  first["works"] = std::move(works);
  return first;
}

Json PixivApi::bookmark_data(const std::string& pid, const AbortCheck& abort) {
  try {
    Json body = body_of(client_.get_json("/ajax/illust/" + url_id(pid) + "/bookmarkData", lang(), {}, abort));
    return body.is_object() ? body : Json::object();
  } catch (const PixivError&) {
    return Json::object();
  }
}

std::string PixivApi::novel_text(const std::string& nid, const AbortCheck& abort) {
  try {
    Json body = body_of(client_.get_json("/ajax/novel/" + url_id(nid) + "/content", lang(), {}, abort));
    if (body.is_object()) {
      const Json& text = truthy(field(body, "content")) ? field(body, "content") : field(body, "text");
      return text.is_null() ? std::string() : as_text(text);
    }
    return body.is_null() ? std::string() : as_text(body);
  } catch (const PixivError&) {
    return {};
  }
}

}  // namespace nimbrel
