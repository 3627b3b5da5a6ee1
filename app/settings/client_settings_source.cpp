/*
 * Reads the client's settings from the Settings object one by one at each call to current(); each
 * read takes the settings' lock for itself, so an update landing between two reads can show in
 * only some of them.
 */
#include "settings/client_settings_source.hpp"

#include "settings/settings.hpp"

namespace nimbrel {
namespace {

class SettingsSource final : public ClientSettingsSource {
 public:
  explicit SettingsSource(const Settings& settings) : settings_(settings) {}

  ClientSettings current() const override {
    return {static_cast<int>(settings_.int_setting("retries")),
            static_cast<long>(settings_.int_setting("timeout")), settings_.number_setting("rate_limit"),
            settings_.proxy_url(), settings_.text_setting("cookie")};
  }

 private:
  const Settings& settings_;
};

}  // namespace

std::unique_ptr<const ClientSettingsSource> client_settings(const Settings& settings) {
  return std::make_unique<SettingsSource>(settings);
}

}  // namespace nimbrel
