#include "server/app.hpp"

#include <filesystem>
#if defined(__GLIBC__)
#endif

#include "core/config.hpp"
#include "core/logger.hpp"
#include "core/text.hpp"
#include "core/values.hpp"
#include "download/archive_import.hpp"
#include "download/leftovers.hpp"
#include "download/manager.hpp"
#include "naming/naming.hpp"
#include "pixiv/client.hpp"
#include "platform/process.hpp"
#include "platform/utf8_paths.hpp"
#include "server/access_gate.hpp"
#include "settings/access_password.hpp"
#include "settings/client_settings_source.hpp"
#include "settings/settings.hpp"
#include "store/event_log.hpp"
#include "store/recovery.hpp"
#include "store/store.hpp"
#include "subscriptions/scheduler.hpp"
#include "thumbs/thumb_cache.hpp"

namespace fs = std::filesystem;

namespace nimbrel {

App::App() {
  ensure_dirs();
  logger_ = &setup_logging();
  started_ = now_ts();
  settings_ = std::make_unique<Settings>(config().settings_path);
  if (config().desktop_mode) {
    auto chosen = text::trim(settings_->text_setting("desktop_download_dir"));
    if (!chosen.empty()) {
      set_download_root(utf8_path(chosen));
      std::error_code ec;
      fs::create_directories(utf8_path(chosen), ec);
    }
  }
  OpenedStore opened = open_store(config().db_path, started_);
  store_ = std::move(opened.store);
  if (!opened.set_aside.empty()) {
    database_notice_ = "数据库文件无法打开，已另存为 " + opened.set_aside + "，并使用新的空数据库";
  }
  if (const auto removed = remove_leftover_temporaries(download_root(), store_->unfinished_item_folders())) {
    logger_->info("已清理上次中断留下的临时文件 {} 个", removed);
  }
  store_->interrupt_running_tasks();
  events_ = std::make_unique<EventLog>(*store_, *logger_);
  if (!database_notice_.empty()) events_->write(database_notice_, "warn");
  client_ = std::make_unique<PixivClient>(client_settings(*settings_));
  thumbs_ = std::make_unique<ThumbCache>(*client_, config().cache_dir / "thumb");
  naming_ = std::make_unique<Naming>(*settings_);
  downloads_ = std::make_unique<DownloadManager>(*settings_, *store_, *logger_);
  scheduler_ = std::make_unique<Scheduler>(*settings_, *store_, *downloads_, *logger_);
  access_ = std::make_unique<AccessGate>(*settings_, config());
  imports_ = std::make_unique<ArchiveImport>(*store_, *settings_, *events_);
  services_.emplace(Services{config(), *settings_, *store_, *client_, *thumbs_, *naming_, *downloads_,
                             *scheduler_, *events_, started_, database_notice_, *access_, *imports_});
}

App::~App() = default;

void App::start() {
  downloads_->start();
  scheduler_->start();
  events_->write("服务启动，端口 " + std::to_string(config().port));
  const AccessPolicy access = access_policy(*settings_, config());
  if (access.exposed && !access.password_set) {
    events_->write("服务监听在 " + config().host +
                       "，网络上任何能访问此端口的人都能使用它：请设置访问密码（环境变量 ACCESS_PASSWORD "
                       "或设置页的“访问密码”）",
                   "warn");
  }
}

void App::end_pixiv_waits() { shared_cooldown().stop(); }

bool App::stop() {
  end_pixiv_waits();
  // The scheduler first, so that no check hands a task to a manager that is stopping; a check
  // still inside a pixiv request is aborted and ends within a moment.
  scheduler_->stop();
  imports_->stop();  // a batch in its transaction commits first; the rest is found again next time
  downloads_->stop();
  kill_child_processes();  // a conversion cut off here is redone when the task is started again
  const bool checks_ended = scheduler_->wait_stopped(5.0);
  const bool downloads_ended = downloads_->wait_stopped(10.0);
  // What the stop cut off is interrupted, exactly as after a crash, never "cancelled".
  try {
    store_->interrupt_running_tasks();
  } catch (const std::exception& e) {
    logger_->error("无法标记中断的任务：{}", e.what());
  }
  return checks_ended && downloads_ended;
}

}  // namespace nimbrel
