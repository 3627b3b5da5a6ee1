/*
 * Carries one launch from folders to the server's end. It prepares the folders and the runtime,
 * then either opens the browser on a server that already answers, or starts a new one and stays
 * until that one exits. The install folder is made first because the data folder and the runtime
 * are placed under it by default. A failing step ends the run with an exception, while a browser
 * that does not open never does.
 */
#include "run.hpp"

#include "browser.hpp"
#include "errors.hpp"
#include "health.hpp"
#include "log.hpp"
#include "platform/platform.hpp"
#include "port.hpp"
#include "runtime/ensure_runtime.hpp"
#include "server_process.hpp"
#include "version.hpp"

namespace fs = std::filesystem;

namespace nimbrel::launcher {
namespace {

fs::path dataDirOf(const Options& options, const fs::path& install) {
  if (!options.dataDir.empty()) return platform::fromUtf8(options.dataDir);
  return install / "data";
}

// The option wins, then the environment variable, then the platform's default. A variable that is
// set but empty counts as unset.
fs::path downloadDirOf(const Options& options) {
  if (!options.downloadDir.empty()) return platform::fromUtf8(options.downloadDir);
  if (auto fromEnv = platform::getEnv("PIXIV_DOWNLOAD_PATH"); fromEnv && !fromEnv->empty()) {
    return platform::fromUtf8(*fromEnv);
  }
  return platform::defaultDownloadDir();
}

void makeFoldersOr(const fs::path& folder, const char* prefix) {
  try {
    platform::makeFolders(folder);
  } catch (const std::exception& e) {
    throw wrap(prefix, e);
  }
}

// The server is already up at this point, so a failure is logged and the address shown for opening
// by hand.
void openBrowserOrTell(const std::string& address) {
  try {
    openBrowser(address);
  } catch (const std::exception& e) {
    logf(std::string("打开浏览器失败: ") + e.what());
    platform::showMessageBox("服务已启动：\n" + address + "\n\n未能自动打开浏览器，请手动访问。");
  }
}

}  // namespace

std::string failureMessage(const std::string& error) {
  return "启动失败：\n" + error + "\n\n日志：" + platform::toUtf8(launcherLogPath());
}

void run(const Options& options) {
  // 1–2
  const fs::path install = platform::installDir();
  makeFoldersOr(install, "创建安装目录失败: ");
  logf(std::string("Nimbrel launcher ") + kVersion + " 启动");

  // 3–4
  const fs::path dataDir = platform::absolute(dataDirOf(options, install));
  const fs::path downloadDir = platform::absolute(downloadDirOf(options));
  makeFoldersOr(dataDir, "创建数据目录失败: ");
  makeFoldersOr(downloadDir, "创建下载目录失败: ");
  logf("data=" + platform::toUtf8(dataDir) + " download=" + platform::toUtf8(downloadDir));

  // 5: on every start, also when a server already runs. An installed launcher (the Debian
  // package) runs the server its package installed and lays nothing out.
  const auto installed = platform::installedRuntimeDir();
  const fs::path runtimeDir = installed ? *installed : install / ("runtime-" + safeVersion(kVersion));
  if (installed) {
    logf("使用已安装的运行环境 " + platform::toUtf8(runtimeDir));
  } else {
    try {
      ensureRuntime(runtimeDir);
    } catch (const std::exception& e) {
      throw wrap("解压运行环境失败: ", e);
    }
  }

  // 6
  if (auto existing = probeServer(options.host, options.port)) {
    logf("已有实例在 " + *existing + "，直接打开");
    if (!options.noBrowser) {
      // The address is already in the log, so a failure to open it is dropped and the run still
      // ends normally.
      try {
        openBrowser(*existing);
      } catch (const std::exception&) {
      }
    }
    return;
  }

  // 7
  const int port = pickPort(options.host, options.port);
  if (port != options.port) {
    logf("端口 " + std::to_string(options.port) + " 被占用，改用 " + std::to_string(port));
  }

  // 8: from here the server output log closes with `server` on every way out
  RunningServer server = startServer({runtimeDir, dataDir, downloadDir, options.host, port});

  // 9–10
  const auto address = waitHealth(options.host, port, kStartupWait);
  if (!address) {
    // The wait after the kill makes sure the process has ended before the exception releases
    // `server`.
    server.process->kill();
    server.process->wait();
    throw LauncherError("服务启动超时，详见 " + platform::toUtf8(serverOutputLog(dataDir)));
  }
  logf("服务已就绪：" + *address);

  // 11
  if (!options.noBrowser) openBrowserOrTell(*address);

  // 12
  const platform::ProcessEnd end = server.process->wait();
  if (end.success) return;
  logf("服务退出: " + end.text);
  throw LauncherError("服务异常退出：" + end.text + "（见 " + platform::toUtf8(serverOutputLog(dataDir)) +
                      "）");
}

}  // namespace nimbrel::launcher
