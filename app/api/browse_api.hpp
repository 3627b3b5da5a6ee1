/*
 * Declares the browsing handlers, which share one signature: they take the services and the
 * request, return the reply body and report bad input by throwing.
 */
#pragma once
#include "http/handler.hpp"

namespace nimbrel {

// Read-only views of pixiv for the front end; every reply carries "ok": true.
Json api_resolve(Services& services, const Request& req, const RouteParams& params);
Json api_illust(Services& services, const Request& req, const RouteParams& params);
Json api_novel(Services& services, const Request& req, const RouteParams& params);
// An empty id or "self" stands for the stored account.
Json api_user(Services& services, const Request& req, const RouteParams& params);
Json api_user_ids(Services& services, const Request& req, const RouteParams& params);
Json api_search(Services& services, const Request& req, const RouteParams& params);
// The type filter works within one ranking page, so replies vary in length.
Json api_ranking(Services& services, const Request& req, const RouteParams& params);
Json api_bookmarks(Services& services, const Request& req, const RouteParams& params);
Json api_following(Services& services, const Request& req, const RouteParams& params);
Json api_series(Services& services, const Request& req, const RouteParams& params);

}  // namespace nimbrel
