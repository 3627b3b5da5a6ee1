// nimbrel-server: the local HTTP server of Nimbrel. Configuration comes from the environment.
#include <cstdio>
#include <cstdlib>
#include <exception>
#include <memory>
#include <thread>

#include "core/config.hpp"
#include "core/files.hpp"
#include "core/logger.hpp"
#include "platform/server_process.hpp"
#include "server/app.hpp"
#include "server/http_front.hpp"

using namespace nimbrel;

int main() {
  prepare_server_process();
  shared_file_mode();  // reads the umask while no other thread can be creating files

  std::unique_ptr<App> app;
  try {
    init_config(Config::from_environment());
    app = std::make_unique<App>();
  } catch (const std::exception& e) {
    std::fprintf(stderr, "nimbrel-server: cannot start: %s\n", e.what());
    return 1;
  }
  app->start();

  const auto& cfg = config();
  HttpFront front(app->services());
  if (!front.bind(cfg.host, cfg.port)) {
    std::fprintf(stderr, "nimbrel-server: cannot listen on %s:%d\n", cfg.host.c_str(), cfg.port);
    app->stop();
    return 1;
  }
  logger().info("Nimbrel listening on {}:{}", cfg.host, cfg.port);

  std::thread([&front] {
    wait_for_stop_request();
    front.stop();
  }).detach();
  front.serve();
  app->end_pixiv_waits();
  // No new request starts now; the ones in progress get a moment to finish, since they use the
  // App that is torn down below.
  const bool requests_ended = front.drain(3.0);
  const bool work_ended = app->stop();
  if (!requests_ended || !work_ended) {
    // Every file is written through a temporary file and a rename and every store write is one
    // transaction, so ending here loses nothing; tearing down under a running thread could crash.
    logger().warning("{}", requests_ended ? "下载线程仍在运行，直接退出" : "请求仍在处理，直接退出");
    std::_Exit(0);
  }
  return 0;
}
