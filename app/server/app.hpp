#pragma once
// The composition root: one App per process builds and owns every service of the server, in the
// order they depend on each other, and hands the endpoints the Services record of them.
#include <memory>
#include <optional>
#include <string>

#include "http/handler.hpp"

namespace nimbrel {

class AccessGate;
class Logger;

class App {
 public:
  // Creates the data folders, sets up logging, loads the settings, applies the desktop download
  // folder, opens the store and marks the tasks of the previous process interrupted.
  App();
  ~App();
  App(const App&) = delete;
  App& operator=(const App&) = delete;

  Services& services() { return *services_; }

  void start();
  // Stops the background work; false when some of it (an FFmpeg conversion) is still running
  // after a grace period, in which case the caller ends the process without tearing down.
  bool stop();
  // Ends every wait in pixiv's rate-limit cooldown (they fail as cancelled): called as soon as the
  // server stops listening, so that requests held by a cooldown end within the drain.
  void end_pixiv_waits();

 private:
  Logger* logger_;
  double started_;
  std::string database_notice_;
  std::unique_ptr<Settings> settings_;
  std::unique_ptr<Store> store_;
  std::unique_ptr<EventLog> events_;
  std::unique_ptr<PixivClient> client_;
  std::unique_ptr<ThumbCache> thumbs_;
  std::unique_ptr<Naming> naming_;
  std::unique_ptr<DownloadManager> downloads_;
  // Declared after the download manager: it hands tasks to it, so it goes first at teardown.
  std::unique_ptr<Scheduler> scheduler_;
  std::unique_ptr<AccessGate> access_;
  std::unique_ptr<ArchiveImport> imports_;
  std::optional<Services> services_;
};

}  // namespace nimbrel
