#pragma once
// The download tasks: the list, creation, bulk control, and one task's detail, items, controls
// and files. Every one-task endpoint answers 404 "任务不存在" for an unknown id first.
#include "http/handler.hpp"

namespace nimbrel {

// The newest tasks (?limit=, 80 unless given; negative lists every task).
Json api_tasks_list(Services& services, const Request& req, const RouteParams& params);
Json api_task_create(Services& services, const Request& req, const RouteParams& params);
// Start, pause or cancel many tasks at once (body: action, ids; no ids means every task).
Json api_tasks_bulk(Services& services, const Request& req, const RouteParams& params);
// Removes completed and cancelled task records.
Json api_tasks_clear(Services& services, const Request& req, const RouteParams& params);

// The task with its item counts and one page of items (?offset=, ?limit=).
Json api_task_detail(Services& services, const Request& req, const RouteParams& params);
Json api_task_delete(Services& services, const Request& req, const RouteParams& params);
// One page of the task's items, optionally of one status.
Json api_task_items(Services& services, const Request& req, const RouteParams& params);
Json api_task_pause(Services& services, const Request& req, const RouteParams& params);
Json api_task_resume(Services& services, const Request& req, const RouteParams& params);
Json api_task_cancel(Services& services, const Request& req, const RouteParams& params);
// Queues the task's failed items again.
Json api_task_retry(Services& services, const Request& req, const RouteParams& params);
// Deletes the files the task downloaded (never files outside the download root).
Json api_task_delete_files(Services& services, const Request& req, const RouteParams& params);
// Refusals of a known task: a POST action that does not exist (404), any other method (405).
Json api_task_unknown_action(Services& services, const Request& req, const RouteParams& params);
Json api_task_action_not_allowed(Services& services, const Request& req, const RouteParams& params);

}  // namespace nimbrel
