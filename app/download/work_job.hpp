#pragma once
// What the work download hands to the ugoira conversion and the novel export for one work: the
// task's options, the pixiv client, the run's flags, and the two shared steps that place and
// record every file (destination and registration).
#include <cstdint>
#include <filesystem>
#include <string>
#include <string_view>

#include "core/json.hpp"

namespace nimbrel {

class PixivClient;
class Settings;
class TaskRun;

class WorkJob {
 public:
  virtual ~WorkJob() = default;

  virtual const Json& options() const = 0;  // the task's TaskOptions record
  virtual const Settings& settings() const = 0;
  virtual PixivClient& client() = 0;
  virtual TaskRun& run() = 0;
  // The referer of every file request of this work.
  virtual const std::string& referer() const = 0;

  // Absolute path of a file of `work` (page `index`, extension with its dot) under the save folder
  // and task subfolder, by the task's naming rule; throws ValueError for a rule or path that is
  // refused. Does not create folders.
  virtual std::filesystem::path destination(const Json& work, long long index, std::string_view ext) = 0;

  // Adds the file to the work's list and updates the item (size, files, folder, pages).
  virtual void register_file(const std::filesystem::path& path, std::int64_t size, bool downloaded) = 0;
};

// A regular file of more than 0 bytes; anything that cannot be examined counts as absent.
bool file_exists_nonempty(const std::filesystem::path& path);
// Size of a regular file, 0 when there is none.
std::int64_t file_size_or_zero(const std::filesystem::path& path);

// Type 2: frame archive, then the archive itself or an FFmpeg conversion (ugoira.cpp).
void download_ugoira(WorkJob& job, const Json& work);
// Type 3: text file and/or EPUB (novel_export.cpp).
void export_novel(WorkJob& job, const Json& work);

}  // namespace nimbrel
