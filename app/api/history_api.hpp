#pragma once
// The download history: its pages and search, deletions (never of files), and every
// downloaded work id for the front end's "downloaded" marks.
#include "http/handler.hpp"

namespace nimbrel {

// One page (?limit=, ?offset=) of entries matching ?q= (id or title).
Json api_history_list(Services& services, const Request& req, const RouteParams& params);
// With a work id, that work's entries (one folder when rel_dir is given); without one, the whole
// history.
Json api_history_delete(Services& services, const Request& req, const RouteParams& params);
// {"ok": true, "ids": [...]} written straight from the database rows into one buffer (a million
// ids are 12 MB) and kept for the version it shows, with an ETag that changes whenever the
// history does; a request whose If-None-Match names the current tag gets 304 and no body.
Reply api_history_ids(Services& services, const Request& req, const RouteParams& params);

}  // namespace nimbrel
