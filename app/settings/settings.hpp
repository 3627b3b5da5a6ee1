#pragma once
// The user's settings record: held in memory, validated key by key (settings_schema.hpp), written
// whole to the settings file after every change, with a rolling set of backups beside it.
//
// On Linux the cookie is stored plain; the file and its backups are owner-only (0600).
#include <filesystem>
#include <functional>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "core/config.hpp"
#include "core/json.hpp"
#include "settings/settings_schema.hpp"

namespace nimbrel {

class Settings {
 public:
  // Seconds since the Unix epoch; names the backups and the set-aside copy of a broken file.
  using Clock = std::function<double()>;

  struct UpdateResult {
    Json record;
    std::vector<std::string> errors;
  };

  static constexpr std::size_t kBackupsKept = 5;

  // Captures the start-up proxy and zone defaults, then loads the file. An empty clock means the
  // system clock.
  explicit Settings(std::filesystem::path settings_path = config().settings_path,
                    std::filesystem::path backup_dir = config().backup_dir, Clock clock = {});

  // Reads the file. A missing or unparsable file is set aside and replaced by the defaults; stored
  // values that fail their rule fall back to their defaults silently. Applies the stored zone.
  void load();

  // Backs up the current file, then writes the record. Write failures propagate (the previous
  // file stays intact); backup and permission failures are ignored.
  void save();

  // Deep copies: callers can neither see the record change under them nor change it.
  Json get(std::string_view key, const Json& fallback = nullptr) const;

  // Typed reads by key name: the stored value read through the key's rule, numbers clamped into
  // the key's bounds, or else the key's default. Reading a name the table lacks, or a key of
  // another kind (int_setting on a Number key, text_setting on a list), throws std::logic_error.
  long long int_setting(std::string_view key) const;
  double number_setting(std::string_view key) const;
  bool bool_setting(std::string_view key) const;
  std::string text_setting(std::string_view key) const;
  Json all() const;
  // The record without the cookie and the access password's hash, then cookie_set, cookie_masked,
  // proxy_default, access_password_set and access_password_env.
  Json public_record() const;
  // The key table as a client reads it (settings_schema), with this process's defaults.
  Json schema() const { return settings_schema(defaults()); }

  // Applies every valid member even when others fail; clearing the cookie logs the account out.
  // Nothing is written when no member is valid. A failed write leaves the record as it was.
  UpdateResult update(const Json& patch);

  // Records the outcome of a login check. Null values become empty texts.
  void set_account(bool logged_in, const Json& user_id = "", const Json& name = "", const Json& avatar = "");

  // Accepts the export reply as the front end saves it ({data: {settings: ...}}), the export
  // record itself, or a bare settings record.
  UpdateResult import_settings(const Json& imported);
  // {version, exported_at, settings}; neither the cookie nor the access password's hash leaves
  // through an export, and an import never sets the access password.
  Json export_settings() const;

  // The proxy for pixiv requests; "" means direct connections.
  std::string proxy_url() const;

  const std::string& proxy_default() const { return default_proxy_; }
  const std::filesystem::path& path() const { return path_; }

 private:
  Json defaults() const;
  Json default_of(const SettingKey& key) const;
  Json checked(const SettingKey& key) const;
  Json without_secrets_locked() const;
  void set_aside_broken_file_locked();
  void backup_locked();
  // Writes the record; on failure puts `before` back and rethrows.
  void save_or_restore_locked(Json before);

  const std::filesystem::path path_;
  const std::filesystem::path backup_dir_;
  const Clock clock_;
  const std::string default_proxy_;
  const std::string default_timezone_;

  // Guards record_, the backup folder and the settings file, so that concurrent updates and
  // account changes are written one after the other, each complete. Re-entrant because update
  // and set_account write through save.
  mutable std::recursive_mutex mutex_;
  Json record_;
};

}  // namespace nimbrel
