#pragma once
// One item of a running task: history skip, the work record, every file placed by the naming
// rule below the save folder, pages saved (ugoira and novels handed on), side files, the optional
// archive, the history entry and the item's final state.
#include <functional>
#include <string>

#include "core/json.hpp"

namespace nimbrel {

class Naming;
class PixivClient;
class Settings;
class Store;
class TaskRun;

struct WorkDownloadContext {
  const Settings& settings;
  Store& store;
  const Naming& naming;
  PixivClient& client;
  TaskRun& run;
  std::function<void(const std::string&)> log;  // the task log (info level)
};

// Throws on failure (the task run records the message); Cancelled when the task was cancelled.
void download_item(const WorkDownloadContext& ctx, const Json& task, const Json& options, const Json& item);

// ".jpg", ".png", ".gif" or ".webp" from a URL's path; ".jpeg" and anything else give ".jpg".
std::string page_ext(const std::string& url);

// The metadata side file's record: the work's fields in a fixed order, null where missing.
Json work_metadata(const Json& work);

}  // namespace nimbrel
