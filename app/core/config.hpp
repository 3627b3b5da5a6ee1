#pragma once
// Start-up configuration, read once from the environment. Only the download root changes while
// the server runs (a desktop user may choose another folder), so it has its own guarded accessor.
#include <filesystem>
#include <string>
#include <vector>

namespace nimbrel {

struct Config {
  std::filesystem::path base_dir;  // the folder of the server executable
  std::filesystem::path web_dir;
  std::string version;
  std::filesystem::path data_dir;
  std::filesystem::path default_download_root;
  bool desktop_mode = false;
  std::string host_download_path;
  std::filesystem::path settings_path;
  std::filesystem::path db_path;
  std::filesystem::path log_dir;
  std::filesystem::path backup_dir;
  std::filesystem::path cache_dir;
  std::string host;
  int port = 4215;
  bool debug = false;
  std::string pixiv;    // the service's web origin, without a final "/"
  std::string referer;  // pixiv + "/"
  std::vector<std::string> image_hosts;
  // The first pause of a rate-limit cooldown when pixiv gives no Retry-After (PIXIV_COOLDOWN_SECONDS;
  // tests shorten it, nobody else needs to).
  double cooldown_seconds = 30;
  // Origins and host names a reverse proxy in front of the server may present.
  std::vector<std::string> allowed_origins;
  std::vector<std::string> allowed_hosts;
  // Who may use a server reached over the network (server/access_gate.*): the access password from
  // ACCESS_PASSWORD (it takes the place of the one in the settings), and ACCESS_LOOPBACK_LOGIN=1,
  // which asks loopback clients to log in too (behind a reverse proxy on the same host).
  std::string access_password;
  bool access_loopback_login = false;

  // Throws std::runtime_error for a PORT that is not a decimal integer.
  static Config from_environment();
};

// The process-wide configuration; `init_config` is called once by main (tests may call it again).
const Config& config();
void init_config(Config cfg);

// The current download root.
std::filesystem::path download_root();
void set_download_root(const std::filesystem::path& root);

// Creates the data, log, backup and cache folders (throwing on failure) and the download root
// (ignoring failure: it may be a read-only or missing mount).
void ensure_dirs();

// The value of an environment variable, or "" when unset.
std::string env(const char* name);

}  // namespace nimbrel
