#pragma once
// Turning a download request into a task: the options record, the works (sent as records, looked
// up by id, or collected from an author), the filter pass and the cuts, then the manager.
#include <string>
#include <vector>

#include "core/json.hpp"

namespace nimbrel {

struct Services;
class PixivApi;

// The reply of POST /api/tasks: {ok, task, count}. Refusals are ApiError 400; pixiv errors of the
// author's id lists propagate.
Json create_task_from_request(Services& services, const Json& body);

// Every work of author `uid` of the given kinds ("illust", "manga", "novel"): images first in the
// order of `kinds`, then novels. Summaries come in batches; at most 60 works that got none are
// looked up one by one, and those that fail are left out.
std::vector<Json> collect_author_works(PixivApi& pixiv, const std::string& uid,
                                       const std::vector<std::string>& kinds);

}  // namespace nimbrel
