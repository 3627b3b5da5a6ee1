#pragma once
// The composition root: one App per process builds and owns every service of the server, in the
// order they depend on each other. Handlers reach the services through it.
#include <memory>
#include <string>

#include "core/fetch_gate.hpp"
#include "core/json.hpp"
#include "core/logger.hpp"
#include "settings/settings.hpp"
#include "store/store.hpp"

namespace nimbrel {

class DownloadManager;
class Naming;
class PixivClient;
class Scheduler;

class App {
 public:
  // Creates the data folders, sets up logging, loads the settings, applies the desktop download
  // folder, opens the store and marks the tasks of the previous process interrupted.
  App();
  ~App();
  App(const App&) = delete;
  App& operator=(const App&) = delete;

  Logger& logger() { return *logger_; }
  double started() const { return started_; }
  Settings& settings() { return *settings_; }
  Store& store() { return *store_; }
  // The long-lived client of the request threads (browsing, login checks, the proxy test).
  PixivClient& client() { return *client_; }
  // The thumbnail proxy's image fetches: at most kThumbFetches at once, one per URL, not paced.
  FetchGate& thumb_fetches() { return thumb_fetches_; }
  static constexpr std::size_t kThumbFetches = 6;  // a browser's connections to one host
  const Naming& naming() const { return *naming_; }
  DownloadManager& downloads() { return *downloads_; }
  Scheduler& scheduler() { return *scheduler_; }

  // Appends a line to the application log shown in the UI; never throws.
  void log(const std::string& message, const std::string& level = "info");

  void start();
  // Stops the background work; false when some of it (an FFmpeg conversion) is still running
  // after a grace period, in which case the caller ends the process without tearing down.
  bool stop();

  // Set when the database could not be opened at start and a fresh one took its place.
  const std::string& database_notice() const { return database_notice_; }

  // The login check with the stored cookie: {logged_in, reason | user_id, name, avatar}.
  Json check_login();

 private:
  Logger* logger_;
  double started_;
  std::string database_notice_;
  std::unique_ptr<Settings> settings_;
  std::unique_ptr<Store> store_;
  std::unique_ptr<PixivClient> client_;
  FetchGate thumb_fetches_{kThumbFetches};
  std::unique_ptr<Naming> naming_;
  std::unique_ptr<DownloadManager> downloads_;
  // Declared after the download manager: it hands tasks to it, so it goes first at teardown.
  std::unique_ptr<Scheduler> scheduler_;
};

}  // namespace nimbrel
