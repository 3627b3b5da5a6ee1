/*
 * Passes the start, progress and cancel requests for a history import to services.imports, and
 * wraps the job record each call returns as {ok, job}.
 */
#include "api/history_import_api.hpp"

#include "core/json.hpp"
#include "core/values.hpp"
#include "download/archive_import.hpp"

namespace nimbrel {
namespace {

Json job_reply(Json job) {
  Json reply = Json::object();
  reply["ok"] = true;
  reply["job"] = std::move(job);
  return reply;
}

}  // namespace

Json api_history_import_start(Services& services, const Request& req, const RouteParams&) {
  const Json& body = req.body;
  // Null stands for "not given", so an absent dry_run and an explicit null both lead to a dry run.
  const Json dry_run = body.value("dry_run", Json(nullptr));
  const std::string folder = as_text(body.value("folder", Json("")));
  const std::string rule = as_text(body.value("naming_rule", Json("")));
  // Writing into the history takes an explicit false: a request that says nothing only looks.
  return job_reply(services.imports.start(folder, dry_run.is_null() || parse_bool(dry_run, true), rule));
}

Json api_history_import_job(Services& services, const Request&, const RouteParams&) {
  return job_reply(services.imports.job());
}

// Replies with the record that cancel returns, so no second request is needed to see it.
Json api_history_import_cancel(Services& services, const Request&, const RouteParams&) {
  return job_reply(services.imports.cancel());
}

}  // namespace nimbrel
