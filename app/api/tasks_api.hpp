#pragma once
#include "server/routes.hpp"

namespace nimbrel {

// POST creates a task; every other method lists the newest tasks.
Json api_tasks(App& app, const Request& req, const RouteParams& params);
// POST only: start, pause or cancel many tasks at once.
Json api_tasks_bulk(App& app, const Request& req, const RouteParams& params);
// POST only: removes completed and cancelled task records.
Json api_tasks_clear(App& app, const Request& req, const RouteParams& params);
// One task (params.id) and an optional action (params.action).
Json api_task(App& app, const Request& req, const RouteParams& params);

}  // namespace nimbrel
