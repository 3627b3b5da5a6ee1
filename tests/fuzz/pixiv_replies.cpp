// pixiv's replies are outside input: a changed or hostile reply must read into records of our
// shape or be refused with ValueError, never break the server. Every reader gets the same reply,
// so one input reaches whichever reader its shape fits: the work details and summaries, a work's
// pages, an author's profile and work lists, search, ranking, bookmarks, the followed authors'
// feed and series pages.
//
// Input: the reply's JSON text, envelope ({"error": false, "body": ...}) or not.
#include "core/errors.hpp"
#include "fuzz_support.hpp"
#include "pixiv/listings.hpp"
#include "pixiv/work.hpp"

namespace {

using namespace nimbrel;

void check_work(const Json& work) {
  fuzz::check(work.is_object() && work["id"].is_string() &&
              !work["id"].get_ref<const std::string&>().empty());
  fuzz::check(work["type"].is_number_integer());
}

void check_works(const Json& listing) {
  fuzz::check(listing.is_object() && listing["works"].is_array());
  for (const auto& work : listing["works"]) check_work(work);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const Json reply = parse_json(fuzz::text_of(data, size));
  if (reply.is_discarded()) return 0;
  const Json& body = reply.is_object() && reply.contains("body") ? body_of(reply) : reply;

  for (const std::optional<int> type : {std::optional<int>(), std::optional<int>(kNovel)}) {
    try {
      check_work(normalize_work(body, type));
    } catch (const ValueError&) {
    }
  }
  if (body.is_array()) {
    for (const auto& page : body) normalize_page(page);
  }
  normalize_profile(body, "11");

  check_works(search_listing(body, 1, false));
  check_works(search_listing(body, 2, true));
  check_works(ranking_listing(reply, "20240101", 1));
  check_works(bookmarks_listing(body, 48));
  check_works(following_listing(body, 1));
  const auto detail = [](const std::string& id) -> std::optional<Json> {
    if (id.size() % 2) return std::nullopt;  // a lookup that failed
    return normalize_work(Json{{"id", id}, {"title", "looked up"}});
  };
  check_works(series_listing(body, "7", 1, detail));
  profile_all_ids(body);
  Json summaries = Json::object();
  add_summaries(body, "novel", summaries);
  add_summaries(body, "illustManga", summaries);
  for (const auto& [id, work] : summaries.items()) check_work(work);
  return 0;
}
