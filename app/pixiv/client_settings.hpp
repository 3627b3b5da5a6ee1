#pragma once
// What a PixivClient reads at the start of every call. The client does not know where the values
// come from: in the server they are the user's settings (settings/client_settings_source.hpp), so a
// saved change applies to the next request.
#include <string>

namespace nimbrel {

struct ClientSettings {
  int retries;         // further attempts after a passing failure
  long timeout;        // seconds for one attempt
  double rate_limit;   // seconds between request starts; 0 leaves requests unpaced
  std::string proxy;   // "" for direct connections
  std::string cookie;  // the cookie as the user gave it (PixivClient::cookie_header reads it)
};

class ClientSettingsSource {
 public:
  virtual ~ClientSettingsSource() = default;
  // Called from any of the client's threads.
  virtual ClientSettings current() const = 0;
};

}  // namespace nimbrel
