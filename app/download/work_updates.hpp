#pragma once
// Whether a work changed since it was downloaded: its author added pages or uploaded it anew. The
// history records each download's page count and upload date; a listing or a detail reply shows
// the current ones.
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <unordered_set>
#include <vector>

#include "core/json.hpp"

namespace nimbrel {

class Store;

// {page_count, upload_date} of a Work record, null where it has none; a novel's page count is
// always null.
Json work_version(const Json& work);

// Seconds since the epoch of an ISO 8601 date-time as pixiv writes it ("2024-03-05T12:34:56+09:00";
// "Z", a fraction of a second and no offset at all (UTC) are read too); none when it does not read.
std::optional<double> iso_instant(std::string_view text);

// True when `seen` (a work_version) shows a later upload date or more pages than `recorded` (a
// history version). A value that is not known on either side proves nothing, so an entry from
// before versions were recorded is never taken as updated; fewer pages alone are no update either
// (nothing new to fetch).
bool is_updated(const Json& recorded, const Json& seen);

// Whether a task re-downloads this work when its history entry is older than pixiv's: the option
// "redownload_updated" is on and the task's creation found the work updated in its listing
// ("updated_ids").
bool listed_as_updated(const Json& options, const std::string& work_id);

// The history's view of a batch of listed works, read in one pass.
class WorkUpdates {
 public:
  WorkUpdates(const Store& store, const std::vector<Json>& works);
  bool downloaded(const std::string& id) const { return downloaded_.contains(id); }
  bool updated(const std::string& id) const { return updated_.contains(id); }

  // Entries that hold no version yet take the listing's (the version their files most likely
  // show), so that the author's next change is noticed. Called once the listing has been acted on
  // (a task created, a check done): a refused request changes nothing.
  void note_first_sight(Store& store) const;

 private:
  std::unordered_set<std::string> downloaded_, updated_;
  std::unordered_map<std::string, Json> first_sight_;  // work id -> the listing's version
};

// The ids of `works` that `updates` found updated, for a task's "updated_ids".
Json updated_ids(const WorkUpdates& updates, const std::vector<Json>& works);

}  // namespace nimbrel
