#pragma once
#include "server/reply.hpp"
#include "server/routes.hpp"

namespace nimbrel {

// GET lists and searches the download history; DELETE removes entries (never files).
Json api_history(App& app, const Request& req, const RouteParams& params);
// GET only: every downloaded work id once, for the UI's "downloaded" marks. The route table's
// entry refuses the other methods; GET is answered by history_ids_reply.
Json api_history_ids(App& app, const Request& req, const RouteParams& params);

// GET /api/history/ids as a finished reply: {"ok": true, "ids": [...]} written straight from the
// database rows into one buffer (a million ids are 12 MB) and kept for the version it shows, with
// an ETag that changes whenever the history does; a request whose If-None-Match names the current
// tag gets 304 and no body.
Reply history_ids_reply(App& app, const Request& req);

}  // namespace nimbrel
