/*
 * Answers requests about download tasks by combining task records from the store with actions of
 * the download manager. Handlers for one task look it up through existing_task first, so an
 * unknown id ends in a 404 before anything changes. Control handlers act and then read the task
 * again, so their reply shows the state the action left behind. Clearing and deleting demand a
 * confirmation before they change anything, and refusals leave as ApiError exceptions carrying the
 * HTTP status.
 */
#include "api/tasks_api.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <array>
#include <filesystem>
#include <set>
#include <string_view>
#include <system_error>

#include "api/request_values.hpp"
#include "api/task_create.hpp"
#include "core/config.hpp"
#include "core/errors.hpp"
#include "core/paths.hpp"
#include "core/values.hpp"
#include "download/manager.hpp"
#include "http/handler.hpp"
#include "store/event_log.hpp"
#include "store/store.hpp"

namespace fs = std::filesystem;

namespace nimbrel {
namespace {

// Counts distinct, non-empty ids, because blanks and duplicates are dropped before counting. Ids
// after the 500th are ignored without an error.
constexpr std::size_t kMaxBulkIds = 500;

Json ok_reply() { return Json{{"ok", true}}; }

std::string status_of(const Json& task) { return as_text(task.value("status", Json(""))); }

// --- bulk control ---

struct BulkAction {
  std::string_view name;
  std::string_view label;  // shown in the log line
  // The statuses the action applies to. Unused slots hold "", which is_candidate must never match.
  std::array<std::string_view, 4> candidates;
};

constexpr std::array<BulkAction, 3> kBulkActions = {{
    {"start", "启动", {"paused", "interrupted", "failed", "cancelled"}},
    {"pause", "暂停", {"running", "queued", "", ""}},
    {"cancel", "取消", {"running", "queued", "paused", ""}},
}};

// The returned reference points into the constant table, so it stays valid after the call. A
// missing action reads as "" and is refused like an unknown name.
const BulkAction& bulk_action(const Json& body) {
  const std::string name = as_text(body.value("action", Json("")));
  for (const auto& action : kBulkActions) {
    if (action.name == name) return action;
  }
  throw ApiError("action 必须是 start / pause / cancel", 400);
}

bool is_candidate(const BulkAction& action, const std::string& status) {
  // Without the empty check, a task with no status would match the "" padding of pause and cancel.
  return !status.empty() &&
         std::find(action.candidates.begin(), action.candidates.end(), status) != action.candidates.end();
}

// The tasks a bulk request names: the listed ids that exist, once each, or every task.
std::vector<Json> bulk_tasks(Services& services, const Json& ids) {
  std::vector<std::string> wanted;
  for (const auto& id : ids) {
    std::string text = as_text(id);
    // The linear search keeps the order of the request and stays cheap because the list is capped.
    if (text.empty() || std::find(wanted.begin(), wanted.end(), text) != wanted.end()) continue;
    wanted.push_back(std::move(text));
    if (wanted.size() == kMaxBulkIds) break;
  }
  // Only a list without usable ids selects every task. Ids that are given but unknown lead to an
  // empty result instead.
  if (wanted.empty()) return services.store.list_tasks(-1);
  std::vector<Json> tasks;
  for (const auto& id : wanted) {
    // An id without a task is dropped here, so it counts neither as affected nor as skipped.
    if (auto task = services.store.get_task(id)) tasks.push_back(std::move(*task));
  }
  return tasks;
}

// Applies the action; false when the task was not acted on.
bool apply_bulk(DownloadManager& downloads, std::string_view action, const std::string& task_id) {
  if (action == "start") return downloads.start_task(task_id);
  if (action == "pause") return downloads.pause(task_id);
  // Any name other than start or pause ends up here, so the name must come from bulk_action, which
  // has already refused unknown ones. A cancel counts as applied unless it throws.
  downloads.cancel(task_id);
  return true;
}

// The task a one-task path names; refuses with 404 when there is none.
Json existing_task(Services& services, const RouteParams& params) {
  auto task = services.store.get_task(params.id);
  if (!task) throw ApiError("任务不存在", 404);
  return std::move(*task);
}

// Pause, resume, cancel or retry: `act` on a known task, then the task as it stands now.
template <typename Act>
Json control_task(Services& services, const RouteParams& params, Act act) {
  // Called only for its 404, which has to come before the action; the returned task is not needed.
  existing_task(services, params);
  act(services.downloads, params.id);
  Json reply = ok_reply();
  // Read again because the action may have changed the status. The reply carries null if the
  // record has gone in the meantime.
  reply["task"] = services.store.get_task(params.id).value_or(Json(nullptr));
  return reply;
}

}  // namespace

Json api_tasks_list(Services& services, const Request& req, const RouteParams&) {
  long long limit = 80;
  if (req.has_param("limit")) {
    // Text that is not an integer is refused instead of silently falling back to 80.
    auto parsed = parse_int(Json(req.param("limit")));
    if (!parsed) throw ApiError("limit 必须是整数", 400);
    limit = *parsed;  // a negative limit lists every task, as SQLite reads it
  }
  Json tasks = Json::array();
  for (auto& task : services.store.list_tasks(limit)) tasks.push_back(std::move(task));
  Json reply = ok_reply();
  reply["tasks"] = std::move(tasks);
  return reply;
}

Json api_task_create(Services& services, const Request& req, const RouteParams&) {
  return create_task_from_request(services, req.body);
}

Json api_tasks_bulk(Services& services, const Request& req, const RouteParams&) {
  // Checked before the ids, so a bad action is refused before any task is read.
  const BulkAction& action = bulk_action(req.body);
  const Json ids = body_list(req, "ids", Json::array(), "ids 必须是数组");
  auto& downloads = services.downloads;
  const std::string name(action.name);
  long long affected = 0, skipped = 0;
  std::vector<std::string> considered;
  for (const auto& task : bulk_tasks(services, ids)) {
    const std::string id = as_text(task["id"]);
    // Noted before the status check, so the reply also shows the tasks that were skipped.
    considered.push_back(id);
    // The status comes from the list read before the loop and may be out of date by now. That is
    // why the results of start and pause are counted as well.
    if (!is_candidate(action, status_of(task))) {
      ++skipped;
      continue;
    }
    // One failing task must not stop the rest. Each task raises exactly one counter: with five
    // tasks, of which one has the wrong status, one throws and three are acted on, affected is 3
    // and skipped is 2.
    try {
      (apply_bulk(downloads, action.name, id) ? affected : skipped) += 1;
    } catch (const std::exception& e) {
      ++skipped;
      services.events.write(fmt::format("批量操作失败：{} {}：{}", name, id, e.what()), "error");
    }
  }
  services.events.write(fmt::format("批量{}任务：{} 个，跳过 {} 个", action.label, affected, skipped));
  Json tasks = Json::array();
  for (const auto& id : considered) {
    // Read again for the status after the action. A task that has vanished is left out, so this
    // list can be shorter than affected plus skipped.
    if (auto task = services.store.get_task(id)) tasks.push_back(std::move(*task));
  }
  Json reply = ok_reply();
  reply["action"] = name;
  reply["affected"] = affected;
  reply["skipped"] = skipped;
  reply["tasks"] = std::move(tasks);
  return reply;
}

Json api_tasks_clear(Services& services, const Request& req, const RouteParams&) {
  require_confirm(req, "清空任务记录需要 confirm=true");
  const Json statuses =
      body_list(req, "statuses", Json::array({"completed", "cancelled"}), "statuses 必须是数组");
  // Only finished tasks may be cleared, so other statuses are dropped: ["completed", "running"]
  // clears the completed tasks alone.
  std::vector<std::string> honoured;
  for (const auto& status : statuses) {
    std::string text = as_text(status);
    if (text == "completed" || text == "cancelled") honoured.push_back(std::move(text));
  }
  // Reached when no listed status survives the filter; nothing has been removed at this point.
  if (honoured.empty()) throw ApiError("只能清除已完成或已取消的任务", 400);
  const int removed = services.store.clear_tasks(honoured);
  services.events.write(fmt::format("已清除 {} 个已完成/已取消任务记录", removed));
  Json reply = ok_reply();
  reply["removed"] = removed;
  return reply;
}

// The page alone is read: the front end polls this while a task runs, and a task may hold
// thousands of items.
Json api_task_detail(Services& services, const Request& req, const RouteParams& params) {
  Json task = existing_task(services, params);
  const std::string& id = params.id;
  // The bounds keep one reply to a manageable page: a limit of 0 becomes 1 and 9999 becomes 3000.
  const long long limit = clamp(query_int(req, "limit", 300), 1LL, 3000LL);
  const long long offset = std::max(0LL, query_int(req, "offset", 0));
  Json counts = services.store.item_counts(id);
  // Taken out before counts is moved into the reply below, after which it can no longer be read.
  const long long total = counts["total"].get<long long>();
  Json reply = ok_reply();
  reply["task"] = std::move(task);
  reply["counts"] = std::move(counts);
  reply["items"] = services.store.get_items(id, offset, limit);
  reply["offset"] = offset;
  reply["total"] = total;
  // Uses the rows really returned. With 700 items, offset 300 and 300 rows give 600 < 700, so more
  // follow; offset 600 and 100 rows give 700, so the list ends.
  reply["has_more"] = offset + static_cast<long long>(reply["items"].size()) < total;
  return reply;
}

Json api_task_delete(Services& services, const Request& req, const RouteParams& params) {
  existing_task(services, params);
  const std::string& id = params.id;
  require_confirm(req, "删除任务需要 confirm=true");
  // The manager is told to stop while the record still exists; only then is the record deleted.
  services.downloads.cancel(id);
  services.store.delete_task(id);
  services.events.write("已删除任务记录：" + id);
  return ok_reply();
}

// Only the page is read, and the total is counted in an index: a task may hold 10,000 items.
Json api_task_items(Services& services, const Request& req, const RouteParams& params) {
  existing_task(services, params);
  const std::string& id = params.id;
  const long long offset = std::max(0LL, query_int(req, "offset", 0));
  const long long limit = clamp(query_int(req, "limit", 200), 1LL, 2000LL);
  std::vector<Json> items;
  long long total = 0;
  // The page and the total must use the same filter, otherwise has_more would compare a filtered
  // page with the count of all items.
  if (req.has_param("status")) {
    const std::string status = req.param("status");
    items = services.store.get_items_with_status(id, status, offset, limit);
    total = services.store.count_items_with_status(id, status);
  } else {
    items = services.store.get_items(id, offset, limit);
    total = services.store.item_counts(id)["total"].get<long long>();
  }
  Json reply = ok_reply();
  reply["items"] = std::move(items);
  reply["total"] = total;
  reply["offset"] = offset;
  // Works from the requested page size: with a total of 450 and a limit of 200, offset 200 gives
  // 400 < 450 and offset 400 gives 600, which ends the list.
  reply["has_more"] = offset + limit < total;
  return reply;
}

Json api_task_pause(Services& services, const Request&, const RouteParams& params) {
  // The result of the pause is not used; the client sees from the returned task whether its status
  // changed.
  return control_task(services, params, [](DownloadManager& d, const std::string& id) { d.pause(id); });
}

Json api_task_resume(Services& services, const Request&, const RouteParams& params) {
  // Without a run record nothing changes, and the reply says how the task stands.
  return control_task(services, params, [](DownloadManager& d, const std::string& id) { d.resume(id); });
}

Json api_task_cancel(Services& services, const Request&, const RouteParams& params) {
  return control_task(services, params, [](DownloadManager& d, const std::string& id) { d.cancel(id); });
}

Json api_task_retry(Services& services, const Request&, const RouteParams& params) {
  return control_task(services, params,
                      [](DownloadManager& d, const std::string& id) { d.retry_failed(id); });
}

// Deletes the files the task's items recorded. Paths are relative to the download root (the
// settings' subfolder is already part of them); any that the safe join refuses, such as one
// that climbs out or runs through a link leading outside, is left alone.
Json api_task_delete_files(Services& services, const Request& req, const RouteParams& params) {
  existing_task(services, params);
  const std::string& id = params.id;
  require_confirm(req, "删除文件需要 confirm=true");
  // Read once, so that a change of the download root during the loop cannot spread the deletion
  // over two folders.
  const fs::path root = download_root();
  long long removed = 0;
  for (const auto& item : services.store.get_items(id)) {
    const Json& files = item["files"];
    for (const auto& file : files) {
      // Taking a string reference from any other JSON type would throw and end the whole request.
      if (!file.is_string()) continue;
      fs::path path;
      try {
        path = safe_join(root, file.get_ref<const std::string&>());
      } catch (const ValueError&) {
        continue;
      }
      std::error_code ec;
      // Missing files and folders are passed over, and the error code keeps a file that cannot be
      // removed from ending the loop. Only files really removed are counted.
      if (fs::is_regular_file(path, ec) && fs::remove(path, ec)) ++removed;
    }
    // Items that record neither files nor a path are already empty, so they cost no store update.
    if (!files.empty() || !as_text(item.value("path", Json(""))).empty()) {
      services.store.update_item(id, as_text(item["work_id"]), {{"files", Json::array()}, {"path", ""}});
    }
  }
  services.events.write(fmt::format("已删除任务 {} 的 {} 个文件", id, removed));
  Json reply = ok_reply();
  reply["removed"] = removed;
  return reply;
}

Json api_task_unknown_action(Services& services, const Request&, const RouteParams& params) {
  // An unknown task is reported ahead of the unknown action. The refusal ends the function, hence
  // no return statement.
  existing_task(services, params);
  refuse_unknown_action(params);
}

Json api_task_action_not_allowed(Services& services, const Request&, const RouteParams& params) {
  existing_task(services, params);
  refuse_method();
}

}  // namespace nimbrel
