#pragma once
// The steps of a subscription check between the author's id lists and the task: gathering the
// works, choosing the new ones, and the options the task carries.
#include <functional>
#include <string>
#include <vector>

#include "core/json.hpp"
#include "pixiv/timing.hpp"

namespace nimbrel {

class PixivApi;
class Settings;

// The works of `ids` ({illust, manga, novel} as user_all returns them): illustrations then manga
// from summaries fetched in batches, a detail lookup for every id without one, then every novel
// by its detail record. Ids whose lookup fails are left out; once `abort` says so the pixiv error
// propagates instead.
std::vector<Json> collect_author_works(PixivApi& pixiv, const std::string& uid, const Json& ids,
                                       const AbortCheck& abort = {});

// The works that pass `filters`, in its sort order and cut by its count limits, minus those the
// history holds. The limits bound the window looked at, so an older missing work stays out once
// newer downloaded ones fill it.
std::vector<Json> pick_new_works(std::vector<Json> works, const Json& filters,
                                 const std::function<bool(const std::string&)>& downloaded);

// The options of the task a check creates: the subscription's download options (skip_downloaded
// always on), then subdir, naming_rule (else the setting name_rule), the filters used and the
// subscription's id. There is no overwrite and no side-file option, so a subscription task never
// replaces files and writes no side files whatever the settings say.
Json subscription_task_options(const Json& subscription, const Json& filters, const Settings& settings);

}  // namespace nimbrel
