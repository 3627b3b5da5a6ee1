/*
 * Turns an author's work ids into the works a subscription should download, and builds the options
 * for the task that downloads them. Records are gathered first, from one batch of summaries with
 * single lookups for the gaps, then filtered, sorted and limited, and only at the end stripped of
 * works already downloaded. The task options are built separately, from the subscription's own
 * choices and the settings. No state is kept between calls.
 */
#include "subscriptions/author_works.hpp"

#include <unordered_set>

#include "core/errors.hpp"
#include "core/text.hpp"
#include "filters/filter_match.hpp"
#include "filters/filter_sort.hpp"
#include "pixiv/errors.hpp"
#include "pixiv/web_api.hpp"
#include "settings/settings.hpp"

namespace nimbrel {
namespace {

// A missing kind, or one that is not an array, gives an empty list, so an author without such
// works needs no special case.
std::vector<std::string> id_list(const Json& ids, const char* kind) {
  std::vector<std::string> out;
  if (!ids.is_object() || !ids.contains(kind) || !ids[kind].is_array()) return out;
  for (const auto& id : ids[kind]) out.push_back(as_text(id));
  return out;
}

// One detail lookup; a work that cannot be fetched is left out of the check, not fatal to it.
template <typename Fetch>
void add_detail(std::vector<Json>& works, const AbortCheck& abort, Fetch&& fetch) {
  try {
    works.push_back(fetch());
  } catch (const PixivError&) {
    // After an abort the error must travel on, or the loops would go on to the next id; otherwise
    // only this work is dropped.
    if (aborted(abort)) throw;
  } catch (const ValueError&) {
  }
}

}  // namespace

std::vector<Json> collect_author_works(PixivApi& pixiv, const std::string& uid, const Json& ids,
                                       const AbortCheck& abort) {
  std::vector<std::string> artworks = id_list(ids, "illust");
  for (auto& id : id_list(ids, "manga")) artworks.push_back(std::move(id));

  const Json summaries = pixiv.user_works(uid, artworks, "illustManga", abort);
  std::vector<Json> works;
  for (const auto& id : artworks) {
    if (auto it = summaries.find(id); it != summaries.end()) {
      works.push_back(*it);
      continue;
    }
    // Reached only for ids the batch did not return, at the cost of one lookup each.
    add_detail(works, abort, [&] { return pixiv.illust_detail(id, abort); });
  }
  for (const auto& id : id_list(ids, "novel")) {
    add_detail(works, abort, [&] { return pixiv.novel_detail(id, abort); });
  }
  return works;
}

std::vector<Json> pick_new_works(std::vector<Json> works, const Json& filters,
                                 const std::function<bool(const std::string&)>& downloaded) {
  const CompiledFilters compiled(filters);
  std::unordered_set<std::string> in_history;
  std::vector<Json> kept;
  for (auto& work : works) {
    const std::string id = as_text(work.value("id", Json()));
    const bool done = downloaded(id);
    if (!matches(work, compiled, done)) continue;
    if (done) in_history.insert(id);
    kept.push_back(std::move(work));
  }
  const std::string sort = filters.is_object() ? as_text(filters.value("sort", Json())) : std::string();
  kept = limit_works(sort_works(std::move(kept), sort), filters);
  // Works in the history are removed after the limit, so they still use up places. With a limit of
  // 3 over A, B, C, D and A already downloaded, the result is B and C; removing A earlier would
  // let D in.
  std::erase_if(kept,
                [&](const Json& work) { return in_history.count(as_text(work.value("id", Json()))) > 0; });
  return kept;
}

Json subscription_task_options(const Json& subscription, const Json& filters, const Settings& settings) {
  const Json own = subscription.value("options", Json::object());
  Json options = Json::object();
  for (const char* key : {"ugoira_format", "novel_format", "make_zip", "make_cbz", "cbz_only", "write_xmp",
                          "threads", "redownload_updated"}) {
    if (own.is_object() && own.contains(key)) options[key] = own[key];
  }
  // Set after the copy above and not among the copied keys, so a subscription cannot switch it
  // off.
  options["skip_downloaded"] = true;
  options["subdir"] = as_text(subscription.value("path", Json()));
  std::string rule = text::trim(as_text(subscription.value("naming_rule", Json())));
  if (rule.empty()) rule = settings.text_setting("name_rule");
  options["naming_rule"] = rule;
  options["filters"] = filters;
  options["subscription_id"] = as_text(subscription.value("id", Json()));
  return options;
}

}  // namespace nimbrel
