#pragma once
#include "server/routes.hpp"

namespace nimbrel {

// GET lists and searches the download history; DELETE removes entries (never files).
Json api_history(App& app, const Request& req, const RouteParams& params);
// GET only: every downloaded work id once, for the UI's "downloaded" marks.
Json api_history_ids(App& app, const Request& req, const RouteParams& params);

}  // namespace nimbrel
