#include "api/task_create.hpp"

#include <algorithm>
#include <array>
#include <cstddef>
#include <optional>
#include <set>
#include <string_view>
#include <unordered_set>

#include "api/task_links.hpp"
#include "core/errors.hpp"
#include "core/text.hpp"
#include "core/values.hpp"
#include "download/manager.hpp"
#include "download/task_options.hpp"
#include "download/work_updates.hpp"
#include "filters/filter_match.hpp"
#include "filters/filter_sort.hpp"
#include "filters/filters.hpp"
#include "http/handler.hpp"
#include "naming/naming.hpp"
#include "pixiv/client.hpp"
#include "pixiv/web_api.hpp"
#include "settings/settings.hpp"
#include "store/store.hpp"

namespace nimbrel {
namespace {

// Work lookups one id at a time are slow and paced; these bound what one request may cost.
constexpr std::size_t kMaxIdLookups = 2000;
constexpr std::size_t kMaxMissingSummaries = 60;

constexpr std::array<std::string_view, 3> kAuthorKinds = {"illust", "manga", "novel"};

bool all_digits(const std::string& s) {
  return !s.empty() && std::all_of(s.begin(), s.end(), [](char c) { return c >= '0' && c <= '9'; });
}

// A work's id as text; empty for a work without one.
std::string work_id(const Json& work) {
  auto it = work.find("id");
  return it == work.end() || it->is_null() ? std::string() : as_text(*it);
}

// The works of a request are downloaded as they are, and their ids end up in pixiv URLs: one that
// is not a number is refused before anything is stored.
void require_work_id(const std::string& id) {
  if (!all_digits(id)) throw ApiError("作品 ID 无效：" + id, 400);
}

std::vector<std::string> id_list(const Json& ids) {
  std::vector<std::string> out;
  if (!ids.is_array()) return out;
  for (const auto& id : ids) {
    std::string text = text::trim(as_text(id));
    // One that is not a number is dropped like any id whose lookup fails: it never reaches
    // pixiv (the web API refuses to put it in a URL).
    if (!text.empty()) out.push_back(std::move(text));
  }
  return out;
}

std::vector<std::string> author_kinds(const Json& body) {
  auto it = body.find("kinds");
  if (it == body.end() || it->is_null()) return {kAuthorKinds.begin(), kAuthorKinds.end()};
  std::vector<std::string> kinds;
  if (!it->is_array()) return kinds;
  for (const auto& kind : *it) {
    std::string name = as_text(kind);
    bool known = std::find(kAuthorKinds.begin(), kAuthorKinds.end(), name) != kAuthorKinds.end();
    if (known && std::find(kinds.begin(), kinds.end(), name) == kinds.end()) kinds.push_back(name);
  }
  return kinds;
}

// The records a request carries, taken as they are; only `type` must be an integer, because the
// filters and the download dispatch on it.
std::vector<Json> request_works(const Json& works) {
  std::vector<Json> out;
  for (const auto& work : works) {
    if (!work.is_object() || work_id(work).empty()) continue;
    require_work_id(work_id(work));
    Json record = work;
    long long type = 0;
    auto it = record.find("type");
    if (it != record.end() && !it->is_null()) {
      auto parsed = parse_int(*it);
      if (!parsed) throw ApiError("作品 " + work_id(work) + " 的 type 不是整数", 400);
      type = *parsed;
    }
    record["type"] = type;
    out.push_back(std::move(record));
  }
  return out;
}

// A lookup that fails leaves the work out: one deleted or hidden work must not sink the batch.
std::optional<Json> try_get_work(PixivApi& pixiv, const std::string& id) {
  try {
    return pixiv.get_work(id);
  } catch (const std::exception&) {
    return std::nullopt;
  }
}

std::vector<Json> works_by_id(PixivApi& pixiv, const std::vector<std::string>& ids) {
  std::vector<Json> out;
  std::size_t n = std::min(ids.size(), kMaxIdLookups);
  for (std::size_t i = 0; i < n; ++i) {
    if (auto work = try_get_work(pixiv, ids[i])) out.push_back(std::move(*work));
  }
  return out;
}

// Drops works without id and repeated ids, then applies the filter. A work counts as downloaded
// only when the task skips downloaded works; otherwise the download itself decides.
// With "redownload_updated", a work whose listing is newer than its history entry counts as not
// downloaded: what the user has of it is out of date.
std::vector<Json> filter_works(Services& services, std::vector<Json> works, const Json& options,
                               const WorkUpdates* updates) {
  const CompiledFilters filters(options["filters"]);
  const bool skip_downloaded = read_bool(options["skip_downloaded"]);
  std::unordered_set<std::string> seen;
  std::vector<Json> kept;
  for (auto& work : works) {
    std::string id = work_id(work);
    if (id.empty() || !seen.insert(id).second) continue;
    bool downloaded =
        skip_downloaded && (updates != nullptr ? updates->downloaded(id) && !updates->updated(id)
                                               : services.store.is_downloaded(id));
    if (matches(work, filters, downloaded)) kept.push_back(std::move(work));
  }
  return kept;
}

Json to_array(std::vector<Json> works) {
  Json out = Json::array();
  for (auto& work : works) out.push_back(std::move(work));
  return out;
}

}  // namespace

std::vector<Json> collect_author_works(PixivApi& pixiv, const std::string& uid,
                                       const std::vector<std::string>& kinds) {
  Json all = pixiv.user_all(uid);
  std::vector<std::string> image_ids, novel_ids;
  for (const auto& kind : kinds) {
    auto& target = kind == "novel" ? novel_ids : image_ids;
    for (const auto& id : all[kind]) target.push_back(as_text(id));
  }
  Json found = pixiv.user_works(uid, image_ids, "illustManga");
  found.update(pixiv.user_works(uid, novel_ids, "novel"));

  std::vector<std::string> ordered = image_ids;
  ordered.insert(ordered.end(), novel_ids.begin(), novel_ids.end());
  std::size_t lookups = 0;
  for (const auto& id : ordered) {
    if (found.contains(id) || lookups >= kMaxMissingSummaries) continue;
    ++lookups;
    if (auto work = try_get_work(pixiv, id)) found[id] = std::move(*work);
  }
  std::vector<Json> works;
  for (const auto& id : ordered) {
    auto it = found.find(id);
    if (it != found.end()) works.push_back(*it);
  }
  return works;
}

Json create_task_from_request(Services& services, const Json& body) {
  Json options =
      build_task_options(body.value("options", Json::object()), services.settings, services.naming);

  const std::string uid = text::trim(as_text(body.value("uid", Json())));
  const Json sent_works = body.value("works", Json::array());
  const std::vector<std::string> ids = id_list(body.value("ids", Json::array()));

  const Json links = body.value("links", Json());

  std::vector<Json> works;
  Json link_report;
  const bool author_form = !uid.empty();
  PixivApi pixiv(services.client);
  if (author_form) {
    if (!all_digits(uid)) throw ApiError("作者 UID 无效", 400);
    works = collect_author_works(pixiv, uid, author_kinds(body));
  } else if (sent_works.is_array() && !sent_works.empty()) {
    works = request_works(sent_works);
  } else if (!ids.empty()) {
    works = works_by_id(pixiv, ids);
  } else if (truthy(links)) {
    LinkedWorks linked = collect_linked_works(pixiv, links);
    works = std::move(linked.works);
    link_report = std::move(linked.report);
  }
  if (works.empty()) throw ApiError("没有可下载的作品", 400);

  const Json& filters = options["filters"];
  if (auto problem = date_range_error(filters)) throw ApiError("筛选条件无效：" + *problem, 400);
  // Updated works are told by the author's listing; works sent one by one come with no listing to
  // compare, so the option is an author download's (and a subscription's) only.
  if (!author_form) options["redownload_updated"] = false;
  std::optional<WorkUpdates> updates;
  if (read_bool(options["redownload_updated"]) && read_bool(options["skip_downloaded"]))
    updates.emplace(services.store, works);
  works = filter_works(services, std::move(works), options, updates ? &*updates : nullptr);
  if (author_form) works = sort_works(std::move(works), as_text(filters["sort"]));
  works = limit_works(std::move(works), filters);
  if (works.empty()) throw ApiError("筛选后没有可下载的作品（可能全部已下载或被过滤）", 400);
  if (updates) options["updated_ids"] = updated_ids(*updates, works);

  std::string name = text::trim(as_text(body.value("name", Json())));
  if (name.empty()) name = "下载 " + std::to_string(works.size()) + " 个作品";
  Json source = body.value("source", Json());
  const std::string source_text = truthy(source) ? as_text(source) : "manual";

  const auto count = static_cast<long long>(works.size());
  Json task = services.downloads.create_task(name, source_text, to_array(std::move(works)), options);
  if (updates) updates->note_first_sight(services.store);
  Json reply = Json::object();
  reply["ok"] = true;
  reply["task"] = std::move(task);
  reply["count"] = count;
  if (!link_report.is_null()) reply["links"] = std::move(link_report);
  return reply;
}

}  // namespace nimbrel
