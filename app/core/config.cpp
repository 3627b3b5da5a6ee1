/*
 * Builds the start-up configuration from environment variables and keeps it beside the current
 * download root. init_config has to run before config() or download_root() return useful values,
 * and so before ensure_dirs. The root is guarded by a lock because it may change later; config()
 * hands out an unlocked reference, so the configuration must not be replaced while other threads
 * read it.
 */
#include "core/config.hpp"

#include <cstdlib>
#include <mutex>
#include <shared_mutex>
#include <stdexcept>

#include "core/text.hpp"
#include "core/values.hpp"
#include "platform/system.hpp"
#include "platform/utf8_paths.hpp"

namespace fs = std::filesystem;

namespace nimbrel {
namespace {

Config g_config;
std::shared_mutex g_root_mutex;  // guards g_download_root
fs::path g_download_root;

fs::path executable_dir() {
  std::error_code ec;
  const fs::path exe = executable_path();
  // Falls back to the working directory; if that fails too, the error code makes the result an
  // empty path instead of an exception.
  if (exe.empty()) return fs::current_path(ec);
  return exe.parent_path();
}

std::vector<std::string> split_list(const std::string& value) {
  std::vector<std::string> out;
  std::size_t start = 0;
  // For "a, b," the items are "a", "b" and an empty one at start 5, equal to the size, which is
  // dropped. The next start, 6, ends the loop.
  while (start <= value.size()) {
    auto end = value.find(',', start);
    if (end == std::string::npos) end = value.size();
    auto item = text::trim(std::string_view(value).substr(start, end - start));
    if (!item.empty()) out.push_back(item);
    start = end + 1;
  }
  return out;
}

std::string env_or(const char* name, const std::string& fallback) {
  return environment_value(name).value_or(fallback);
}

}  // namespace

std::string env(const char* name) { return env_or(name, ""); }

Config Config::from_environment() {
  Config c;
  c.base_dir = executable_dir();
  c.web_dir = c.base_dir / "web";
  c.version = env_or("APP_VERSION", NIMBREL_VERSION);
  c.data_dir = utf8_path(env_or("DATA_DIR", "/data"));
  c.default_download_root = utf8_path(env_or("DOWNLOAD_ROOT", "/download"));
  c.desktop_mode = env("DESKTOP_MODE") == "1";
  c.host_download_path = env("PIXIV_DOWNLOAD_PATH");
  c.settings_path = c.data_dir / "settings.json";
  c.db_path = c.data_dir / "app.db";
  c.log_dir = c.data_dir / "logs";
  c.backup_dir = c.data_dir / "backups";
  c.cache_dir = c.data_dir / "cache";
  c.host = env_or("HOST", "0.0.0.0");
  std::string port_text = env_or("PORT", "4215");
  auto port = parse_int(Json(port_text));
  // A bad port stops the start-up rather than being replaced by the default.
  if (!port) throw std::runtime_error("PORT must be an integer, got: " + port_text);
  c.port = static_cast<int>(*port);
  c.debug = env("DEBUG") == "1";
  std::string origin = env_or("PIXIV_ORIGIN", "https://www.pixiv.net");
  while (!origin.empty() && origin.back() == '/') origin.pop_back();
  c.pixiv = origin;
  c.referer = origin + "/";
  // A set variable replaces both default hosts entirely, even when its list turns out empty.
  const std::optional<std::string> hosts = environment_value("PIXIV_IMAGE_HOSTS");
  c.image_hosts = hosts ? split_list(*hosts) : std::vector<std::string>{"i.pximg.net", "s.pximg.net"};
  // Text that does not parse, zero and negative values leave the default pause in place.
  if (auto pause = parse_float(Json(env("PIXIV_COOLDOWN_SECONDS"))); pause && *pause > 0)
    c.cooldown_seconds = *pause;
  c.allowed_origins = split_list(env("ALLOWED_ORIGINS"));
  c.allowed_hosts = split_list(env("ALLOWED_HOSTS"));
  c.access_password = env("ACCESS_PASSWORD");
  c.access_loopback_login = env("ACCESS_LOOPBACK_LOGIN") == "1";
  return c;
}

const Config& config() { return g_config; }

void init_config(Config cfg) {
  std::unique_lock lock(g_root_mutex);
  // Must be copied before cfg is moved from on the next line.
  g_download_root = cfg.default_download_root;
  g_config = std::move(cfg);
}

fs::path download_root() {
  std::shared_lock lock(g_root_mutex);
  // The copy is made under the lock, so a later change of the root does not affect the caller's
  // path.
  return g_download_root;
}

void set_download_root(const fs::path& root) {
  std::unique_lock lock(g_root_mutex);
  g_download_root = root;
}

void ensure_dirs() {
  const auto& c = config();
  for (const auto* dir : {&c.data_dir, &c.log_dir, &c.backup_dir, &c.cache_dir}) {
    fs::create_directories(*dir);  // throws: the data folder is mandatory
  }
  std::error_code ec;
  fs::create_directories(download_root(), ec);
}

}  // namespace nimbrel
