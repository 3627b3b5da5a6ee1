#pragma once
// pixiv's replies read into our records, apart from the requests that fetch them: every list a
// browse view or a task reads (search, ranking, bookmarks, followed authors' feed, series, an
// author's works) and the small helpers that walk a reply. Replies are outside input: any shape
// reads into a result of the documented shape, entries that are not works are left out.
#include <functional>
#include <optional>
#include <string>

#include "core/json.hpp"

namespace nimbrel {

// The reply's "body", or null.
const Json& body_of(const Json& reply);
// obj[key] when obj is an object holding it, else null.
const Json& reply_field(const Json& obj, const char* key);

// {works, total, page, last_page} from a search reply's body.
Json search_listing(const Json& body, int page, bool novels);
// {works, page, date, next_page} from the ranking reply (its rows are not in a body); `date` is
// the one asked for, used when the reply names none.
Json ranking_listing(const Json& reply, const std::string& date, int page);
// {works, total, offset, next} from a bookmarks reply's body.
Json bookmarks_listing(const Json& body, long long offset);
// {works, total, page, next} from the followed authors' feed.
Json following_listing(const Json& body, int page);
// {series_id, title, description, total, page, last_page, works} from a series page's body,
// works in series order. Works the page lists without a summary are looked up through `detail`
// (nothing when that fails).
using WorkLookup = std::function<std::optional<Json>(const std::string& id)>;
Json series_listing(const Json& body, const std::string& series_id, int page, const WorkLookup& detail);
// Stable sort by series order, works without one last.
void sort_by_series_order(Json& works);

// {illust, manga, novel}: an author's work ids in reply order from the "profile/all" body.
Json profile_all_ids(const Json& body);
// Adds the work summaries of a "profile/illusts" body to `result` (id → Work). `kind` is the
// category asked for: novel summaries carry no type of their own.
void add_summaries(const Json& body, const std::string& kind, Json& result);

}  // namespace nimbrel
