/*
 * Creates and checks the password that guards access, and reports the policy around it. A password
 * set in Config comes first; otherwise the settings hold a salted hash of the form
 * "pbkdf2-sha256$100000$<32 hex digits>$<64 hex digits>". hash_access_password writes that form
 * and parse_hash is the one place that reads it, so the two must change together. No state is kept
 * here: each call reads Settings and Config anew.
 */
#include "settings/access_password.hpp"

#include <stdexcept>
#include <vector>

#include "core/addresses.hpp"
#include "core/config.hpp"
#include "platform/system.hpp"
#include "settings/settings.hpp"

namespace nimbrel {
namespace {

constexpr const char* kScheme = "pbkdf2-sha256";
// About 30 ms on one core of the test machine: cheap for a login, slow for a guesser who has
// stolen the settings file.
constexpr int kIterations = 100000;
// parse_hash demands exactly these sizes, so changing either makes it refuse the hashes already
// stored. The iteration count is read from each hash instead, so existing ones keep verifying when
// kIterations changes.
constexpr std::size_t kSaltBytes = 16;
constexpr std::size_t kHashBytes = 32;

std::string to_hex(const unsigned char* data, std::size_t n) {
  static constexpr char kDigits[] = "0123456789abcdef";
  std::string out;
  out.reserve(n * 2);
  for (std::size_t i = 0; i < n; ++i) {
    out.push_back(kDigits[data[i] >> 4]);
    out.push_back(kDigits[data[i] & 15]);
  }
  return out;
}

// Accepts only the lower-case digits to_hex writes. Empty text succeeds with no bytes, so callers
// must check the size; after a failure `out` may hold the bytes decoded so far.
bool from_hex(const std::string& text, std::vector<unsigned char>& out) {
  if (text.size() % 2 != 0) return false;
  auto digit = [](char c) -> int {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    return -1;
  };
  out.clear();
  for (std::size_t i = 0; i < text.size(); i += 2) {
    int hi = digit(text[i]), lo = digit(text[i + 1]);
    if (hi < 0 || lo < 0) return false;
    out.push_back(static_cast<unsigned char>(hi * 16 + lo));
  }
  return true;
}

struct ParsedHash {
  int iterations = 0;
  std::vector<unsigned char> salt;
  std::vector<unsigned char> hash;
};

bool parse_hash(const std::string& value, ParsedHash& parsed) {
  std::vector<std::string> parts;
  std::size_t start = 0;
  // Splits off up to five parts although four are wanted: the fifth shows that there was one "$"
  // too many, and the count below refuses it.
  while (parts.size() < 5) {
    auto end = value.find('$', start);
    parts.push_back(value.substr(start, end == std::string::npos ? std::string::npos : end - start));
    if (end == std::string::npos) break;
    start = end + 1;
  }
  if (parts.size() != 4 || parts[0] != kScheme) return false;
  // Seven digits at most (9999999) fit an int, so stoi cannot throw. Testing for digits first also
  // refuses the sign and leading spaces stoi would take.
  if (parts[1].empty() || parts[1].size() > 7 ||
      parts[1].find_first_not_of("0123456789") != std::string::npos)
    return false;
  parsed.iterations = std::stoi(parts[1]);
  return parsed.iterations >= 1000 && from_hex(parts[2], parsed.salt) && parsed.salt.size() == kSaltBytes &&
         from_hex(parts[3], parsed.hash) && parsed.hash.size() == kHashBytes;
}

std::vector<unsigned char> derive(const std::string& password, const std::vector<unsigned char>& salt,
                                  int iterations) {
  const std::string key =
      pbkdf2_sha256(password, std::string_view(reinterpret_cast<const char*>(salt.data()), salt.size()),
                    static_cast<unsigned>(iterations), kHashBytes);
  return std::vector<unsigned char>(key.begin(), key.end());
}

// Equal bytes, in a time that does not depend on where they differ.
bool same_bytes(const unsigned char* a, const unsigned char* b, std::size_t n) {
  // Gathers every differing bit and looks at the result only after the loop: 0x61 against 0x63
  // leaves 0x02 in `diff`, whatever follows. An early return would make the time depend on the
  // position.
  unsigned char diff = 0;
  for (std::size_t i = 0; i < n; ++i) diff |= static_cast<unsigned char>(a[i] ^ b[i]);
  return diff == 0;
}

bool same_text(const std::string& a, const std::string& b) {
  // Compares the SHA-256 of both, so the time taken tells nothing of the length either.
  const std::string da = sha256_digest(a);
  // Both digests have the same length, so da.size() below serves for the two.
  const std::string db = sha256_digest(b);
  return same_bytes(reinterpret_cast<const unsigned char*>(da.data()),
                    reinterpret_cast<const unsigned char*>(db.data()), da.size());
}

// A setting that is not a string reads as empty, which parse_hash refuses.
std::string stored_hash(const Settings& settings) {
  Json value = settings.get("access_password", "");
  return value.is_string() ? value.get<std::string>() : std::string();
}

}  // namespace

std::string hash_access_password(const std::string& password) {
  // A fresh salt each time: hashing the same password twice gives two different strings, so
  // compare through verify_access_password, not by text.
  const std::string random = random_bytes(kSaltBytes);
  const std::vector<unsigned char> salt(random.begin(), random.end());
  auto hash = derive(password, salt, kIterations);
  return std::string(kScheme) + "$" + std::to_string(kIterations) + "$" + to_hex(salt.data(), salt.size()) +
         "$" + to_hex(hash.data(), hash.size());
}

bool is_access_password_hash(const std::string& value) {
  ParsedHash parsed;
  return parse_hash(value, parsed);
}

// Derives again with the salt and count stored in the hash, not with today's constants. parse_hash
// has already made sure that the stored hash is kHashBytes long, which the comparison relies on.
bool verify_access_password(const std::string& password, const std::string& hash) {
  ParsedHash parsed;
  if (!parse_hash(hash, parsed)) return false;
  auto derived = derive(password, parsed.salt, parsed.iterations);
  return same_bytes(derived.data(), parsed.hash.data(), kHashBytes);
}

AccessPolicy access_policy(const Settings& settings, const Config& config) {
  AccessPolicy policy;
  policy.from_environment = !config.access_password.empty();
  // A stored value that does not parse counts as no password, in line with
  // access_password_matches, which refuses every login against it.
  policy.password_set = policy.from_environment || is_access_password_hash(stored_hash(settings));
  // Either source can switch this on; the setting cannot switch off what Config turned on.
  policy.loopback_login = config.access_loopback_login || settings.bool_setting("access_loopback_login");
  policy.exposed = !is_loopback_host(config.host);
  return policy;
}

bool access_password_matches(const Settings& settings, const Config& config, const std::string& password) {
  // A password from Config decides alone: on a mismatch the stored hash is not tried.
  if (!config.access_password.empty()) return same_text(password, config.access_password);
  const std::string hash = stored_hash(settings);
  return is_access_password_hash(hash) && verify_access_password(password, hash);
}

// A text that changes when the password in force does. The "env:" prefix keeps a Config password's
// digest apart from a stored hash, which starts with its scheme. Saving the same password again
// changes it too, since the salt is new.
std::string access_password_fingerprint(const Settings& settings, const Config& config) {
  if (!config.access_password.empty()) {
    const std::string digest = sha256_digest(config.access_password);
    return "env:" + to_hex(reinterpret_cast<const unsigned char*>(digest.data()), digest.size());
  }
  return stored_hash(settings);
}

// `warning` needs both conditions: listening beyond loopback and no usable password.
Json access_status(const Settings& settings, const Config& config) {
  const AccessPolicy policy = access_policy(settings, config);
  return Json{{"exposed", policy.exposed},
              {"password_set", policy.password_set},
              {"from_environment", policy.from_environment},
              {"loopback_login", policy.loopback_login},
              {"warning", policy.exposed && !policy.password_set}};
}

}  // namespace nimbrel
