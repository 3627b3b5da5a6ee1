#pragma once
// Bringing an existing download folder into the history: start a dry run or an import, watch
// its progress, cancel it (download/archive_import.hpp does the work).
#include "http/handler.hpp"

namespace nimbrel {

// Body: folder (below the download root), dry_run (default true), naming_rule (default the
// settings' rule). Reply: {ok, job}.
Json api_history_import_start(Services& services, const Request& req, const RouteParams& params);
// Reply: {ok, job}, job null before the first.
Json api_history_import_job(Services& services, const Request& req, const RouteParams& params);
Json api_history_import_cancel(Services& services, const Request& req, const RouteParams& params);

}  // namespace nimbrel
