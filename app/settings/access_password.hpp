#pragma once
// The access password of a server reached over the network. The settings keep only a salted
// PBKDF2-HMAC-SHA256 hash of it, "pbkdf2-sha256$<iterations>$<salt hex>$<hash hex>"; the
// environment's ACCESS_PASSWORD, when set, takes the place of the stored one.
#include <string>

#include "core/json.hpp"

namespace nimbrel {

struct Config;
class Settings;

inline constexpr std::size_t kAccessPasswordMinChars = 8;

// A fresh salt each call.
std::string hash_access_password(const std::string& password);
// Whether `value` has the stored form (it is then kept as it is, never hashed again).
bool is_access_password_hash(const std::string& value);
// Compares in constant time; false for a malformed hash.
bool verify_access_password(const std::string& password, const std::string& hash);

// The password in force: from the environment, else from the settings.
struct AccessPolicy {
  bool password_set = false;
  bool from_environment = false;
  // Loopback clients log in too (ACCESS_LOOPBACK_LOGIN=1 or the setting access_loopback_login).
  bool loopback_login = false;
  // The server listens on an address other than loopback.
  bool exposed = false;
};
AccessPolicy access_policy(const Settings& settings, const Config& config);
// Checks a password against the one in force; false when none is set.
bool access_password_matches(const Settings& settings, const Config& config, const std::string& password);
// What identifies the password in force (changes whenever it changes), for sessions to expire with it.
std::string access_password_fingerprint(const Settings& settings, const Config& config);

// {exposed, password_set, from_environment, loopback_login, warning} for the status reply.
Json access_status(const Settings& settings, const Config& config);

}  // namespace nimbrel
