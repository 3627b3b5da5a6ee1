/*
 * Scans a folder under the download root on a background thread, groups the recognised files of a
 * folder into works by id, and hands them in batches to the store, which looks them up in a dry
 * run or adds them to the history otherwise. A caller starts a job, polls its record and may
 * cancel it; one job runs at a time and the last one stays readable afterwards. Caller and worker
 * share the Job: counters and the cancel flag are atomic, while status, error and examples change
 * under mutex_.
 */
#include "download/archive_import.hpp"

#include <algorithm>
#include <chrono>
#include <map>
#include <utility>
#include <vector>

#include "core/errors.hpp"
#include "core/text.hpp"
#include "core/values.hpp"
#include "download/archive_names.hpp"
#include "platform/utf8_paths.hpp"
#include "settings/settings.hpp"
#include "store/event_log.hpp"
#include "store/store.hpp"

namespace fs = std::filesystem;

namespace nimbrel {
namespace {

// Entries written per transaction: large enough that commits cost little, small enough that a
// cancel or a failure loses little and a batch's files stay a few megabytes.
constexpr std::size_t kBatch = 2000;
// Examples kept of each kind, for the user to judge the dry run by.
constexpr std::size_t kExamples = 5;
constexpr std::size_t kExampleFiles = 3;

// An unreadable time counts as 0, which loses against any later time when run takes the newest of
// a work's files.
double modified_seconds(const fs::directory_entry& entry) {
  std::error_code ec;
  const auto when = entry.last_write_time(ec);
  if (ec) return 0;
  const auto sys = std::chrono::file_clock::to_sys(when);
  return std::chrono::duration<double>(sys.time_since_epoch()).count();
}

// Equal paths compare as ".", which becomes the empty string that stands for the download root
// itself.
std::string relative_text(const fs::path& rel) {
  std::string text = path_text(rel);
  std::replace(text.begin(), text.end(), '\\', '/');
  return text == "." ? std::string() : text;
}

}  // namespace

// Both paths are made canonical before they are compared, so ".." and symbolic links are already
// resolved and a link leading out of the root is refused. canonical fails on a path that does not
// exist, hence the separate message.
ImportFolder resolve_import_folder(const fs::path& root, const std::string& folder) {
  const std::string text = text::trim(folder);
  std::error_code ec;
  const fs::path real_root = fs::canonical(root, ec);
  if (ec) throw ApiError("下载目录不存在", 400);
  const fs::path asked = utf8_path(text);
  const fs::path real = fs::canonical(asked.is_absolute() ? asked : root / asked, ec);
  if (ec) throw ApiError("文件夹不存在：" + text, 400);
  const fs::path rel = real.lexically_relative(real_root);
  // With root /data/root, /data/other gives "../other" and is refused. Whole components are
  // compared, so a folder named "..old" passes.
  if (rel.empty() || *rel.begin() == "..") throw ApiError("只能导入下载目录之内的文件夹：" + text, 400);
  if (!fs::is_directory(real, ec)) throw ApiError("不是文件夹：" + text, 400);
  return ImportFolder{real, relative_text(rel)};
}

struct ArchiveImport::Job {
  std::string id;
  ImportFolder folder;
  bool dry_run = true;
  std::string rule;
  bool rule_usable = false;
  double started_at = 0;
  // Polled by run between folders and between directory entries; setting it does not change
  // status, which run does when it ends.
  std::atomic<bool> cancel{false};
  std::atomic<long long> files{0}, folders{0}, works{0}, known{0}, added{0}, unrecognised{0};
  // Guarded by ArchiveImport::mutex_.
  std::string status = "running";
  std::string error;
  // 0 until the job ends; record shows that as null.
  double finished_at = 0;
  Json new_examples = Json::array();
  Json known_examples = Json::array();
  Json unrecognised_examples = Json::array();
};

ArchiveImport::ArchiveImport(Store& store, const Settings& settings, const EventLog& events)
    : store_(store), settings_(settings), events_(events) {}

// Destroying a joinable std::thread terminates the process, so the worker is joined first.
ArchiveImport::~ArchiveImport() { stop(); }

Json ArchiveImport::start(const std::string& folder, bool dry_run, const std::string& rule) {
  // Resolved before the lock is taken: a bad folder throws without touching the current job, and
  // disk access does not hold up job().
  ImportFolder resolved = resolve_import_folder(download_root(), folder);
  std::lock_guard lock(mutex_);
  if (job_ && job_->status == "running") throw ApiError("已有导入正在进行，请等待它结束或取消", 409);
  // Joining under mutex_ cannot deadlock here: run no longer takes the lock once status has left
  // "running".
  if (thread_.joinable()) thread_.join();  // the last job has ended; only its thread remains
  auto job = std::make_shared<Job>();
  job->started_at = now_ts();
  job->id = "i" + std::to_string(static_cast<long long>(job->started_at * 1000));
  job->folder = std::move(resolved);
  job->dry_run = dry_run;
  // A blank rule falls back to the configured one; the choice is fixed for the whole job, even if
  // the setting changes meanwhile.
  job->rule = text::trim(rule).empty() ? text::trim(settings_.text_setting("name_rule")) : text::trim(rule);
  job_ = job;
  // The worker waits at its first lock until this call returns, so the reply shows the job's
  // initial state, with rule_usable still false.
  thread_ = std::thread([this, job] { run(job); });
  return record(*job);
}

Json ArchiveImport::job() const {
  std::lock_guard lock(mutex_);
  return job_ ? record(*job_) : Json(nullptr);
}

// Only asks for the end: the reply may still say "running". A job that has already ended keeps its
// status.
Json ArchiveImport::cancel() {
  std::lock_guard lock(mutex_);
  if (!job_) throw ApiError("没有正在进行的导入", 404);
  job_->cancel = true;
  return record(*job_);
}

// The thread is moved out under the lock but joined outside it, because run needs mutex_ to
// finish. A second call finds nothing to join.
void ArchiveImport::stop() {
  std::thread ending;
  {
    std::lock_guard lock(mutex_);
    if (job_) job_->cancel = true;
    ending = std::move(thread_);
  }
  if (ending.joinable()) ending.join();
}

// The caller must hold mutex_, since status, error and the examples are read here without locking.
Json ArchiveImport::record(const Job& job) const {
  Json out = Json::object();
  out["id"] = job.id;
  out["folder"] = job.folder.rel;
  out["dry_run"] = job.dry_run;
  out["naming_rule"] = job.rule;
  out["rule_usable"] = job.rule_usable;
  out["status"] = job.status;
  out["error"] = job.error;
  out["started_at"] = job.started_at;
  out["finished_at"] = job.finished_at > 0 ? Json(job.finished_at) : Json(nullptr);
  out["files"] = job.files.load();
  out["folders"] = job.folders.load();
  out["works"] = job.works.load();
  out["known"] = job.known.load();
  out["added"] = job.added.load();
  out["unrecognised"] = job.unrecognised.load();
  out["examples"] = {{"works", job.new_examples},
                     {"known", job.known_examples},
                     {"unrecognised", job.unrecognised_examples}};
  return out;
}

void ArchiveImport::run(const std::shared_ptr<Job>& job) {
  Job& j = *job;
  const ArchiveNames names(j.rule);
  {
    std::lock_guard lock(mutex_);
    j.rule_usable = names.rule_usable();
  }
  std::vector<Store::FoundWork> batch;
  auto flush = [&] {
    if (batch.empty()) return;
    // Called without mutex_, so job() and cancel() stay responsive during the store's work.
    const std::vector<bool> flags = j.dry_run ? store_.known_history(batch) : store_.import_history(batch);
    long long known = 0;
    std::lock_guard lock(mutex_);
    for (std::size_t i = 0; i < batch.size(); ++i) {
      // The two calls answer opposite questions: known_history flags works already recorded,
      // import_history those newly added. In a real import of 2000 works with 1700 flags set,
      // known grows by 300 and added by 1700.
      const bool is_known = j.dry_run ? flags[i] : !flags[i];
      known += is_known ? 1 : 0;
      Json& examples = is_known ? j.known_examples : j.new_examples;
      if (examples.size() >= kExamples) continue;
      Json files = Json::array();
      for (std::size_t f = 0; f < batch[i].files.size() && f < kExampleFiles; ++f)
        files.push_back(batch[i].files[f]);
      examples.push_back({{"work_id", batch[i].work_id},
                          {"rel_dir", batch[i].rel_dir},
                          {"files", std::move(files)},
                          {"file_count", static_cast<long long>(batch[i].files.size())}});
    }
    // Works are counted when flushed, not when found, so this number trails files and folders
    // while a scan runs.
    j.works += static_cast<long long>(batch.size());
    j.known += known;
    if (!j.dry_run) j.added += static_cast<long long>(batch.size()) - known;
    batch.clear();
  };

  std::string error;
  try {
    // Depth first with an explicit stack: only the folders still to visit are held.
    std::vector<std::pair<fs::path, std::string>> pending{{j.folder.dir, j.folder.rel}};
    while (!pending.empty() && !j.cancel) {
      auto [dir, rel] = std::move(pending.back());
      pending.pop_back();
      ++j.folders;
      // Grouping ends with the folder: the same id found in two folders makes two entries.
      std::map<std::string, Store::FoundWork> works;  // of this folder, by id
      std::vector<std::pair<fs::path, std::string>> subfolders;
      std::error_code ec;
      fs::directory_iterator it(dir, fs::directory_options::skip_permission_denied, ec);
      // An error opening or reading a folder ends that folder only; what was found in it so far is
      // kept and the scan goes on.
      for (; !ec && it != fs::directory_iterator() && !j.cancel; it.increment(ec)) {
        const fs::directory_entry& entry = *it;
        const std::string name = path_text(entry.path().filename());
        std::string rel_path = rel.empty() ? name : rel + "/" + name;
        std::error_code status_error;
        const fs::file_status status = entry.symlink_status(status_error);
        // Links are not followed: they may lead out of the download root or round in a circle.
        if (status_error || fs::is_symlink(status)) continue;
        if (fs::is_directory(status)) {
          subfolders.emplace_back(entry.path(), std::move(rel_path));
          continue;
        }
        if (!fs::is_regular_file(status)) continue;
        ++j.files;
        // The path starts at the download root, not at the chosen folder: importing "a" passes
        // "a/x.jpg".
        auto found = names.recognise(rel_path);
        if (!found) {
          ++j.unrecognised;
          std::lock_guard lock(mutex_);
          if (j.unrecognised_examples.size() < kExamples) j.unrecognised_examples.push_back(rel_path);
          continue;
        }
        Store::FoundWork& work = works[found->work_id];
        // An empty id marks an entry that works[...] has just created.
        if (work.work_id.empty()) {
          work.work_id = found->work_id;
          work.rel_dir = rel;
        }
        work.kind = std::max(work.kind, found->kind);
        std::error_code size_error;
        const auto size = entry.file_size(size_error);
        if (!size_error) work.size += static_cast<long long>(size);
        work.modified = std::max(work.modified, modified_seconds(entry));
        work.files.push_back(std::move(rel_path));
      }
      // Visited in name order: the examples and the entries' order do not depend on the disk.
      std::sort(subfolders.begin(), subfolders.end(),
                [](const auto& a, const auto& b) { return a.second > b.second; });
      for (auto& sub : subfolders) pending.push_back(std::move(sub));
      for (auto& [id, work] : works) {
        std::sort(work.files.begin(), work.files.end());
        batch.push_back(std::move(work));
        if (batch.size() >= kBatch) flush();
      }
    }
    // A cancel drops the works still waiting in the batch; batches flushed earlier stay in the
    // history.
    if (!j.cancel) flush();
  } catch (const std::exception& e) {
    // An exception leaving the thread's function would terminate the process, so it becomes the
    // job's error text instead.
    error = e.what();
  }

  std::string summary;
  {
    std::lock_guard lock(mutex_);
    j.finished_at = now_ts();
    j.error = error;
    // A failure outranks a cancel. Setting status here lets start accept the next job.
    j.status = !error.empty() ? "failed" : j.cancel ? "cancelled" : "done";
    if (!j.dry_run) {
      summary = "导入已有文件（" + (j.folder.rel.empty() ? std::string("下载根目录") : j.folder.rel) + "）" +
                (j.status == "done"        ? "完成"
                 : j.status == "cancelled" ? "已取消"
                                           : "失败：" + error) +
                "：新增 " + std::to_string(j.added.load()) + " 条历史记录，已在历史中 " +
                std::to_string(j.known.load()) + " 条，未识别文件 " + std::to_string(j.unrecognised.load()) +
                " 个";
    }
  }
  // Written after the lock is released. A dry run leaves the summary empty and logs nothing; a
  // cancelled import is logged as "info".
  if (!summary.empty()) events_.write(summary, error.empty() ? "info" : "error");
}

}  // namespace nimbrel
