#include "download/work_download.hpp"

#include <ctime>
#include <filesystem>
#include <optional>
#include <set>
#include <system_error>

#include "core/config.hpp"
#include "core/errors.hpp"
#include "core/files.hpp"
#include "core/logger.hpp"
#include "core/paths.hpp"
#include "core/text.hpp"
#include "core/values.hpp"
#include "core/zip.hpp"
#include "download/comic_archive.hpp"
#include "download/task_options.hpp"
#include "download/task_run.hpp"
#include "download/work_job.hpp"
#include "download/work_updates.hpp"
#include "download/xmp_files.hpp"
#include "download/xmp_metadata.hpp"
#include "naming/naming.hpp"
#include "pixiv/client.hpp"
#include "pixiv/errors.hpp"
#include "pixiv/web_api.hpp"
#include "pixiv/work.hpp"
#include "platform/local_time.hpp"
#include "settings/settings.hpp"
#include "store/store.hpp"

namespace fs = std::filesystem;

namespace nimbrel {

namespace {

constexpr const char* kMetadataKeys[] = {
    "id",          "title",  "description",   "type",           "user_id",    "user_name",    "create_date",
    "upload_date", "tags",   "bookmark_tags", "bookmark_count", "like_count", "view_count",   "page_count",
    "width",       "height", "x_restrict",    "ai_type",        "series_id",  "series_title", "series_order"};

std::string local_task_date() {
  const std::time_t t = std::time(nullptr);
  const std::tm tm = local_time(t);
  char buf[32];
  std::strftime(buf, sizeof buf, "%Y-%m-%dT%H:%M:%S", &tm);
  return buf;
}

// `path` relative to `root` with "/" separators; "" for the root itself.
std::string relative_to(const fs::path& path, const fs::path& root) {
  std::string rel = path.lexically_relative(root).generic_string();
  return rel == "." ? std::string() : rel;
}

std::string folder_of(const std::string& recorded) {
  const auto slash = recorded.rfind('/');
  return slash == std::string::npos ? std::string() : recorded.substr(0, slash);
}

// `path` with its extension replaced by `suffix` (which may carry more than an extension).
fs::path beside(const fs::path& path, const std::string& suffix) {
  return path.parent_path() / utf8_path(path_text(path.stem()) + suffix);
}

// The per-item state and the steps that the ugoira conversion and the novel export share.
class ItemJob final : public WorkJob {
 public:
  ItemJob(const WorkDownloadContext& ctx, const Json& task, const Json& options, const Json& work)
      : ctx_(ctx), task_(task), options_(options) {
    task_id_ = as_text(task["id"]);
    work_id_ = as_text(work["id"]);
    const bool novel = to_int(work.value("type", Json(0))) == kNovel;
    referer_ = config().pixiv + (novel ? "/novel/show.php?id=" : "/artworks/") + work_id_;

    // The download root is read anew for every item: a new folder chosen in the settings applies
    // from the next item on.
    fs::path root = download_root();
    std::error_code ec;
    fs::create_directories(root, ec);
    root_ = fs::weakly_canonical(fs::absolute(root));
    std::string sub = text::trim(ctx.settings.text_setting("download_root"));
    while (!sub.empty() && sub.front() == '/') sub.erase(0, 1);
    while (!sub.empty() && sub.back() == '/') sub.pop_back();
    save_folder_ = sub.empty() ? root_ : safe_join(root_, sub);
    fileio::make_folders(save_folder_);

    std::string subdir = as_text(options.value("subdir", Json("")));
    std::replace(subdir.begin(), subdir.end(), '\\', '/');
    subdir = text::trim(subdir);
    subdir_ = subdir.empty() ? std::string() : safe_relpath(subdir);

    rule_ = text::trim(task_text(options, "naming_rule"));
    if (rule_.empty()) rule_ = text::trim(ctx.settings.text_setting("name_rule"));
    task_date_ = local_task_date();
  }

  const Json& options() const override { return options_; }
  const Settings& settings() const override { return ctx_.settings; }
  PixivClient& client() override { return ctx_.client; }
  TaskRun& run() override { return ctx_.run; }
  const std::string& referer() const override { return referer_; }

  fs::path destination(const Json& work, long long index, std::string_view ext) override {
    std::string rel = ctx_.naming.render(rule_, work, index, std::string(ext), task_date_);
    if (!subdir_.empty()) rel = subdir_ + "/" + rel;
    fs::path dest = safe_join(save_folder_, safe_relpath(rel));
    if (!folder_noted_) {
      // The item's folder is known before its first file is written, so that a process killed
      // mid-download tells the next one where its temporary files lie.
      folder_noted_ = true;
      const std::string dir = folder_of(record(dest));
      if (files_.empty())
        ctx_.store.update_item(task_id_, work_id_, {{"rel_dir", dir.empty() ? std::string(".") : dir}});
    }
    return dest;
  }

  void register_file(const fs::path& path, std::int64_t size, bool downloaded) override {
    downloaded_any_ = downloaded_any_ || downloaded;
    bytes_ += std::max<std::int64_t>(size, 0);
    const std::string recorded = record(path);
    files_.push_back(recorded);
    paths_.push_back(path);
    registered_.push_back({path, downloaded});
    const std::string dir = folder_of(recorded);
    ctx_.store.update_item(task_id_, work_id_,
                           {{"files", files_},
                            {"bytes", bytes_},
                            {"rel_dir", dir.empty() ? std::string(".") : dir},
                            {"downloaded_pages", static_cast<long long>(files_.size())}});
    if (downloaded) ctx_.log("已保存：" + recorded);
  }

  // A file that belongs to the work's list but not to its pages (archive, cover).
  void add_extra(const fs::path& path) {
    files_.push_back(record(path));
    paths_.push_back(path);
    ctx_.store.update_item(task_id_, work_id_, {{"files", files_}});
  }

  // The packed pages leave the disk and the list: the comic archive stands for them, as the one
  // file of the work, with its own size. Folders the pages leave empty go too.
  void keep_only(const fs::path& archive, bool downloaded, std::size_t pages) {
    std::set<fs::path> folders;
    for (const auto& path : paths_) {
      std::error_code ec;
      if (path != archive && fs::remove(path, ec)) folders.insert(path.parent_path());
    }
    for (const auto& folder : folders) {
      std::error_code ec;
      if (folder != archive.parent_path() && folder != save_folder_ && folder != root_)
        fs::remove(folder, ec);
    }
    downloaded_any_ = downloaded_any_ || downloaded;
    bytes_ = file_size_or_zero(archive);
    files_ = Json::array({record(archive)});
    paths_ = {archive};
    const std::string dir = folder_of(files_[0].get<std::string>());
    ctx_.store.update_item(task_id_, work_id_,
                           {{"files", files_},
                            {"bytes", bytes_},
                            {"rel_dir", dir.empty() ? std::string(".") : dir},
                            {"downloaded_pages", static_cast<long long>(pages)}});
  }

  std::string record(const fs::path& path) const { return relative_to(path, root_); }

  const Json& files() const { return files_; }
  const std::vector<fs::path>& paths() const { return paths_; }
  // The work's own files (pages, ugoira output, novel files), without archive and cover.
  const std::vector<std::pair<fs::path, bool>>& registered() const { return registered_; }
  bool downloaded_any() const { return downloaded_any_; }
  std::int64_t bytes() const { return bytes_; }
  const std::string& task_id() const { return task_id_; }
  const std::string& work_id() const { return work_id_; }

 private:
  const WorkDownloadContext& ctx_;
  const Json& task_;
  const Json& options_;
  std::string task_id_, work_id_, referer_, subdir_, rule_, task_date_;
  fs::path root_, save_folder_;
  Json files_ = Json::array();
  std::vector<fs::path> paths_;
  std::vector<std::pair<fs::path, bool>> registered_;  // path, downloaded
  bool downloaded_any_ = false;
  bool folder_noted_ = false;
  std::int64_t bytes_ = 0;
};

// The task log's warning line, echoed into the server log.
XmpWarn xmp_warning(const WorkDownloadContext& ctx) {
  return [&ctx](const std::string& message) {
    ctx.store.log(message, "warn");
    logger().warning("{}", message);
  };
}

// The work's comic archive, beside or instead of its pages. An archive already in place is kept
// unless overwrite is on or this run saved a page that it would lack.
void pack_comic(ItemJob& job, const WorkDownloadContext& ctx, const Json& work,
                const std::vector<Json>& pages, bool overwrite, bool only) {
  const fs::path archive = job.destination(work, Naming::kWholeWork, ".cbz");
  const bool write = overwrite || job.downloaded_any() || !file_exists_nonempty(archive);
  if (write) {
    std::vector<ComicArchivePage> members;
    for (std::size_t i = 0; i < pages.size(); ++i) {
      members.push_back({job.paths()[i], to_int(pages[i].value("width", Json(0))),
                         to_int(pages[i].value("height", Json(0)))});
    }
    write_comic_archive(archive, work, members, job.referer());
    ctx.log("已打包 CBZ：" + job.record(archive));
  }
  if (only) {
    job.keep_only(archive, write, pages.size());
  } else {
    job.add_extra(archive);
  }
}

// Returns the number of pages the work has now. `updated`: a work downloaded before that changed
// since, whose archive in place is out of date.
long long download_pages(ItemJob& job, const WorkDownloadContext& ctx, const Json& work, const Json& options,
                         bool updated) {
  const bool overwrite = task_switch(options, "overwrite");
  const bool cbz = task_switch(options, "make_cbz");
  const bool cbz_only = cbz && task_switch(options, "cbz_only");
  const bool write_xmp = task_switch(options, "write_xmp");
  // With only the archive kept, an archive in place is the work already downloaded: its pages are
  // not fetched again just to be packed and thrown away.
  const long long page_count = to_int(work.value("page_count", Json(1)));
  if (cbz_only && !overwrite && !updated && page_count > 1) {
    const fs::path archive = job.destination(work, Naming::kWholeWork, ".cbz");
    if (file_exists_nonempty(archive)) {
      job.keep_only(archive, false, static_cast<std::size_t>(page_count));
      return page_count;
    }
  }

  PixivApi api(ctx.client);
  const auto pages = api.pages(job.work_id(), ctx.run.abort_check());
  if (pages.empty()) throw PixivError("作品没有可下载的页面");
  ctx.store.update_item(job.task_id(), job.work_id(), {{"page_count", static_cast<long long>(pages.size())}});
  const bool packed = cbz && pages.size() > 1;

  std::set<fs::path> used;
  for (std::size_t i = 0; i < pages.size(); ++i) {
    ctx.run.wait_if_paused();
    const std::string url = as_text(pages[i].value("url", Json("")));
    const std::string ext = page_ext(url);
    fs::path dest = job.destination(work, static_cast<long long>(i), ext);
    if (used.count(dest)) dest = beside(dest, "_p" + std::to_string(i) + ext);
    used.insert(dest);
    bool downloaded = false;
    if (overwrite || !file_exists_nonempty(dest)) {
      try {
        if (write_xmp && holds_xmp(dest)) {
          save_url_with_xmp(ctx.client, url, dest, job.referer(), ctx.run.abort_check(),
                            xmp_fields(work, job.referer(), static_cast<long long>(i)), xmp_warning(ctx));
        } else {
          ctx.client.save_url(url, dest, job.referer(), ctx.run.abort_check());
        }
      } catch (const PixivError& e) {
        ctx.run.check();
        if (!packed) throw;
        throw PixivError("第 " + std::to_string(i + 1) + " 页下载失败，未生成 CBZ：" + e.what(), e.status(),
                         e.url(), e.reason());
      }
      downloaded = true;
    }
    job.register_file(dest, file_size_or_zero(dest), downloaded);
  }

  // The archive is itself a ZIP of the pages: with only the archive kept, a second one would be
  // a copy.
  if (task_switch(options, "make_zip") && job.paths().size() > 1 && !(packed && cbz_only)) {
    std::vector<std::pair<std::string, fs::path>> members;
    for (const auto& path : job.paths()) {
      if (file_exists_nonempty(path)) members.emplace_back(path_text(path.filename()), path);
    }
    const fs::path archive = beside(job.paths().front(), ".zip");
    zip_files(archive, members);
    job.add_extra(archive);
  }
  if (packed) pack_comic(job, ctx, work, pages, overwrite, cbz_only);
  return static_cast<long long>(pages.size());
}

// Sidecars for the files this download wrote that cannot hold the packet themselves (GIF pages,
// ugoira outputs, novels); files that were already there are left as they are, like the images.
void write_xmp_sidecars(ItemJob& job, const WorkDownloadContext& ctx, const Json& work, bool pages) {
  const auto& files = job.registered();
  for (std::size_t i = 0; i < files.size(); ++i) {
    const auto& [path, downloaded] = files[i];
    // With only the comic archive kept, the pages are gone: the archive carries their metadata.
    if (!downloaded || holds_xmp(path) || !file_exists_nonempty(path)) continue;
    // A frame archive kept beside the converted ugoira is its source, not another form of the work.
    if (i > 0 && text::lower(path_text(path.extension())) == ".zip") continue;
    write_xmp_sidecar(path, xmp_fields(work, job.referer(), pages ? static_cast<long long>(i) : 0),
                      xmp_warning(ctx));
  }
}

void write_side_files(ItemJob& job, const WorkDownloadContext& ctx, const Json& options, const Json& work) {
  if (job.paths().empty()) return;
  const fs::path first = job.paths().front();
  if (task_switch(options, "save_metadata")) {
    atomic_write_json(beside(first, ".json"), work_metadata(work), FileAccess::Shared);
  }
  const std::string description = as_text(work.value("description", Json("")));
  if (task_switch(options, "save_description") && !description.empty()) {
    fs::path target = beside(first, ".txt");
    // A novel saved as text already owns that name: its description goes beside it instead.
    for (const auto& own : job.paths()) {
      if (own == target) {
        target = beside(first, "_description.txt");
        break;
      }
    }
    atomic_write_bytes(target, description, FileAccess::Shared);
  }
  const std::string thumb = as_text(work.value("thumb", Json("")));
  if (task_switch(options, "save_cover") && !thumb.empty()) {
    const fs::path cover = beside(first, "_cover" + page_ext(thumb));
    std::error_code ec;
    if (!fs::exists(fs::symlink_status(cover, ec))) {
      try {
        const std::string bytes = ctx.client.fetch_image(thumb, job.referer(), ctx.run.abort_check());
        atomic_write_bytes(cover, bytes, FileAccess::Shared);
        job.add_extra(cover);
      } catch (const PixivError&) {
        ctx.run.check();  // a cancelled fetch stops the item; any other failure only loses the cover
      }
    }
  }
}

}  // namespace

std::string page_ext(const std::string& url) {
  std::string path = url;
  if (auto q = path.find_first_of("?#"); q != std::string::npos) path.resize(q);
  const auto slash = path.rfind('/');
  const auto dot = path.rfind('.');
  if (dot == std::string::npos || (slash != std::string::npos && dot < slash)) return ".jpg";
  const std::string ext = text::lower(path.substr(dot));
  if (ext == ".png" || ext == ".gif" || ext == ".webp" || ext == ".jpg") return ext;
  return ".jpg";
}

Json work_metadata(const Json& work) {
  Json meta = Json::object();
  for (const char* key : kMetadataKeys) meta[key] = work.contains(key) ? work[key] : Json(nullptr);
  return meta;
}

void download_item(const WorkDownloadContext& ctx, const Json& task, const Json& options, const Json& item) {
  const std::string task_id = as_text(task["id"]);
  const std::string work_id = as_text(item["work_id"]);
  ctx.run.wait_if_paused();

  std::optional<Json> entry;
  if (option_bool(options, "skip_downloaded", ctx.settings)) entry = ctx.store.get_history(work_id);
  auto skip_as_downloaded = [&] {
    ctx.store.update_item(task_id, work_id,
                          {{"status", "skipped"},
                           {"rel_dir", entry->value("rel_dir", Json(""))},
                           {"files", entry->value("files", Json::array())},
                           {"bytes", entry->value("size", Json(0))}});
  };
  // Only a work its listing showed as updated is looked at again; any other is skipped unfetched.
  if (entry && !listed_as_updated(options, work_id)) return skip_as_downloaded();

  PixivApi api(ctx.client);
  Json work;
  try {
    work = api.get_work(work_id, ctx.run.abort_check());
  } catch (const NotFound& e) {
    throw PixivError(std::string("作品不可见：") + e.what(), e.status(), e.url());
  }
  if (entry) {
    // The detail has the last word: a listing that was wrong, or a cache that lagged, costs one
    // request, never a needless download.
    const Json seen = work_version(work);
    if (!is_updated(*entry, seen)) {
      ctx.store.note_history_versions({{work_id, seen}});
      return skip_as_downloaded();
    }
    ctx.log("作品已更新，重新下载：" + work_id);
  }
  const long long type = to_int(work.value("type", Json(0)));
  const long long page_count = std::max<long long>(to_int(work.value("page_count", Json(1))), 1);
  ctx.store.update_item(
      task_id, work_id,
      {{"title", work.value("title", Json(""))}, {"kind", type}, {"page_count", page_count}});

  ItemJob job(ctx, task, options, work);
  Json saved_version = work_version(work);
  if (type == kUgoira) {
    download_ugoira(job, work);
  } else if (type == kNovel) {
    export_novel(job, work);
  } else {
    saved_version["page_count"] = download_pages(job, ctx, work, options, entry.has_value());
  }
  if (task_switch(options, "write_xmp"))
    write_xmp_sidecars(job, ctx, work, type != kUgoira && type != kNovel);
  write_side_files(job, ctx, options, work);

  if (job.files().empty()) throw ValueError("没有生成任何文件");
  const std::string folder = folder_of(as_text(job.files().front()));
  ctx.store.add_history(work_id, task_id, type, as_text(work.value("title", Json(""))), folder, job.files(),
                        job.bytes(), saved_version["page_count"], saved_version["upload_date"]);
  ctx.store.update_item(task_id, work_id,
                        {{"status", job.downloaded_any() ? "success" : "skipped"},
                         {"files", job.files()},
                         {"rel_dir", folder},
                         {"bytes", job.bytes()}});
}

}  // namespace nimbrel
