#include "pixiv/listings.hpp"

#include <algorithm>
#include <map>
#include <set>
#include <vector>

#include "core/errors.hpp"
#include "core/values.hpp"
#include "pixiv/work.hpp"

namespace nimbrel {
namespace {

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

std::optional<double> series_order_of(const Json& work) {
  const Json& order = reply_field(work, "series_order");
  if (order.is_null() || order.is_boolean()) return std::nullopt;
  return parse_float(order);
}

}  // namespace

const Json& body_of(const Json& reply) {
  static const Json kNull = nullptr;
  if (!reply.is_object()) return kNull;
  auto it = reply.find("body");
  return it == reply.end() ? kNull : *it;
}

const Json& reply_field(const Json& obj, const char* key) {
  static const Json kNull = nullptr;
  if (!obj.is_object()) return kNull;
  auto it = obj.find(key);
  return it == obj.end() ? kNull : *it;
}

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

Json search_listing(const Json& body, int page, bool novels) {
  const Json& illust = reply_field(body, "illustManga");
  const Json& novel = reply_field(body, "novel");
  const Json& listing = novels ? novel : illust;
  const Json& counted = truthy(illust) ? illust : novel;
  Json result = Json::object();
  result["works"] =
      normalize_list(reply_field(listing, "data"), novels ? std::optional<int>(kNovel) : std::nullopt);
  result["total"] = to_int(reply_field(counted, "total"), 0);
  result["page"] = page;
  result["last_page"] = to_int(reply_field(counted, "lastPage"), 1);
  return result;
}

Json ranking_listing(const Json& reply, const std::string& date, int page) {
  const Json& contents = reply_field(reply, "contents");
  Json works = Json::array();
  std::size_t rows = 0;
  if (contents.is_array()) {
    rows = contents.size();
    for (const auto& source : contents) {
      if (!source.is_object()) continue;
      Json row = source;
      bool illust = row.contains("illust_id");
      if (!row.contains("id")) row["id"] = illust ? row["illust_id"] : reply_field(row, "novel_id");
      if (!row.contains("createDate")) {
        row["createDate"] = row.contains("create_date") ? row["create_date"] : reply_field(row, "date");
      }
      // Ranking rows spell the kind and the page count in snake case; without them every manga
      // and ugoira of a ranking would show as a one-page illustration.
      if (illust && !row.contains("illustType") && row.contains("illust_type"))
        row["illustType"] = row["illust_type"];
      if (!row.contains("pageCount") && row.contains("illust_page_count")) {
        row["pageCount"] = row["illust_page_count"];
      }
      if (!truthy(reply_field(row, "urls"))) {
        const Json& url = reply_field(row, "url");
        row["urls"] = {{"thumb", url}, {"small", url}, {"regular", url}, {"original", url}};
      }
      try {
        works.push_back(normalize_work(row, illust ? kIllust : kNovel));
      } catch (const ValueError&) {
      }
    }
  }
  const Json& reply_date = reply_field(reply, "date");
  Json result = Json::object();
  result["works"] = std::move(works);
  result["page"] = page;
  result["date"] = truthy(reply_date) ? reply_date : Json(date);
  result["next_page"] = rows >= 50;
  return result;
}

Json bookmarks_listing(const Json& body, long long offset) {
  Json works = normalize_list(reply_field(body, "works"));
  long long total = to_int(reply_field(body, "total"), 0);
  bool next = offset + static_cast<long long>(works.size()) < total;
  Json result = Json::object();
  result["works"] = std::move(works);
  result["total"] = total;
  result["offset"] = offset;
  result["next"] = next;
  return result;
}

Json following_listing(const Json& body, int page) {
  Json works = Json::array();
  const Json& illusts = reply_field(reply_field(body, "thumbnails"), "illust");
  if (illusts.is_array()) {
    for (const auto& source : illusts) {
      if (!source.is_object()) continue;
      Json row = source;
      if (!row.contains("id")) row["id"] = reply_field(row, "illustId");
      if (!row.contains("pageCount")) row["pageCount"] = 1;
      if (!row.contains("urls"))
        row["urls"] = {{"thumb", reply_field(row, "url")}, {"small", reply_field(row, "url")}};
      try {
        works.push_back(normalize_work(row));
      } catch (const ValueError&) {
      }
    }
  }
  long long total = to_int(reply_field(body, "total"), 0);
  Json result = Json::object();
  result["works"] = std::move(works);
  result["total"] = total;
  result["page"] = page;
  result["next"] = static_cast<long long>(page) * 30 < total;
  return result;
}

Json series_listing(const Json& body, const std::string& series_id, int page, const WorkLookup& detail) {
  const Json& page_info = reply_field(body, "page");
  const Json& meta_list = reply_field(body, "illustSeries");
  const Json& meta =
      meta_list.is_array() && !meta_list.empty() ? meta_list.front() : reply_field(nullptr, "");
  std::string title =
      truthy(reply_field(meta, "title")) ? as_text(reply_field(meta, "title")) : std::string();
  std::map<std::string, Json> order;
  std::vector<std::string> order_ids;
  const Json& entries = reply_field(page_info, "series");
  if (entries.is_array()) {
    for (const auto& entry : entries) {
      std::string id = as_text(reply_field(entry, "workId"));
      if (id.empty() || order.count(id)) continue;
      order[id] = reply_field(entry, "order");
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
  const Json& summaries = reply_field(reply_field(body, "thumbnails"), "illust");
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
    if (std::optional<Json> work = detail(id)) {
      complete(*work);
      works.push_back(std::move(*work));
    }
  }
  long long total = to_int(reply_field(page_info, "total"), 0);
  if (!total) total = to_int(reply_field(meta, "total"), 0);
  if (!total) total = static_cast<long long>(works.size());
  sort_by_series_order(works);
  Json result = Json::object();
  result["series_id"] = series_id;
  result["title"] = title;
  result["description"] =
      truthy(reply_field(meta, "description")) ? as_text(reply_field(meta, "description")) : std::string();
  result["total"] = total;
  result["page"] = page;
  result["last_page"] = std::max(1LL, (total + 11) / 12);
  result["works"] = std::move(works);
  return result;
}

Json profile_all_ids(const Json& body) {
  auto ids = [&](const char* key) {
    Json list = Json::array();
    const Json& works = reply_field(body, key);
    if (works.is_object()) {
      for (const auto& [id, unused] : works.items()) list.push_back(id);
    }
    return list;
  };
  return {{"illust", ids("illusts")}, {"manga", ids("manga")}, {"novel", ids("novels")}};
}

void add_summaries(const Json& body, const std::string& kind, Json& result) {
  const Json& works = reply_field(body, "works");
  if (!works.is_object()) return;
  for (const auto& [key, summary] : works.items()) {
    try {
      // Novel summaries carry no type of their own; without this they would list as illustrations.
      result[key] = normalize_work(summary, kind == "novel" ? std::optional<int>(kNovel) : std::nullopt);
    } catch (const ValueError&) {
    }
  }
}

}  // namespace nimbrel
