#pragma once
#include "server/routes.hpp"

namespace nimbrel {

// Read-only views of pixiv for the front end; every reply carries "ok": true.
Json api_resolve(App& app, const Request& req, const RouteParams& params);
Json api_illust(App& app, const Request& req, const RouteParams& params);
Json api_novel(App& app, const Request& req, const RouteParams& params);
Json api_user(App& app, const Request& req, const RouteParams& params);
Json api_user_ids(App& app, const Request& req, const RouteParams& params);
Json api_search(App& app, const Request& req, const RouteParams& params);
Json api_ranking(App& app, const Request& req, const RouteParams& params);
Json api_bookmarks(App& app, const Request& req, const RouteParams& params);
Json api_following(App& app, const Request& req, const RouteParams& params);
Json api_series(App& app, const Request& req, const RouteParams& params);

}  // namespace nimbrel
