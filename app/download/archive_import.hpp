#pragma once
// Brings an existing download folder into the history: a background job walks a folder below the
// download root, recognises the works by their file names (download/archive_names.hpp) and, unless
// it is a dry run, records one history entry per work and folder, so those works are never
// fetched again. One job at a time; a dry run shows what an import would do.
//
// Memory stays bounded by the largest single folder: a folder's files are grouped into works and
// handed on before the next folder is read, and entries are written a batch per transaction.
//
// Thread safety: every public operation may be called from any thread. mutex_ guards job_ (the
// record of the current or last job) and thread_; the job's counters are atomics read without it.
#include <atomic>
#include <filesystem>
#include <memory>
#include <mutex>
#include <string>
#include <thread>

#include "core/json.hpp"

namespace nimbrel {

class EventLog;
class Settings;
class Store;

// The folder a request names (relative to the download root, or absolute), resolved with its
// "..", and symbolic links; throws ApiError 400 when it is missing, not a folder or outside the
// root. `rel` is its path below the root ("/" separators, empty for the root itself).
struct ImportFolder {
  std::filesystem::path dir;
  std::string rel;
};
ImportFolder resolve_import_folder(const std::filesystem::path& root, const std::string& folder);

class ArchiveImport {
 public:
  ArchiveImport(Store& store, const Settings& settings, const EventLog& events);
  ~ArchiveImport();  // cancels a running job and waits for it
  ArchiveImport(const ArchiveImport&) = delete;
  ArchiveImport& operator=(const ArchiveImport&) = delete;

  // Starts a job over `folder` and returns its record. `rule` empty: the settings' naming rule.
  // Throws ApiError 409 while another job runs, 400 for a folder that cannot be imported.
  Json start(const std::string& folder, bool dry_run, const std::string& rule);
  // The record of the running or last job, null before the first.
  Json job() const;
  // Asks the running job to stop; returns its record (entries already written stay).
  Json cancel();
  // Cancels and waits; for shutdown.
  void stop();

 private:
  struct Job;
  void run(const std::shared_ptr<Job>& job);
  Json record(const Job& job) const;

  Store& store_;
  const Settings& settings_;
  const EventLog& events_;
  mutable std::mutex mutex_;
  std::shared_ptr<Job> job_;
  std::thread thread_;
};

}  // namespace nimbrel
