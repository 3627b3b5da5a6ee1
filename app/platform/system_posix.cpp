/*
 * Answers the system's questions through POSIX calls, /proc and OpenSSL. Each function stands
 * alone and keeps no state between calls. Lookups that can fail come back empty, while the random
 * and key derivation calls throw, so a caller cannot go on with a buffer that is still all zeros.
 */
#include <openssl/evp.h>
#include <openssl/rand.h>
#include <openssl/sha.h>
#include <sys/statvfs.h>

#include <cstdlib>
#include <stdexcept>

#include "platform/system.hpp"

namespace fs = std::filesystem;

namespace nimbrel {

// A variable set to nothing gives an empty string, not nullopt. The text is copied because a later
// change of the environment may overwrite what getenv points to.
std::optional<std::string> environment_value(const char* name) {
  const char* value = std::getenv(name);
  if (value == nullptr) return std::nullopt;
  return std::string(value);
}

fs::path executable_path() {
  std::error_code ec;
  // The error_code overload keeps a missing /proc from throwing.
  fs::path exe = fs::read_symlink("/proc/self/exe", ec);
  return ec ? fs::path() : exe;
}

std::optional<DiskSpace> disk_space(const fs::path& folder) {
  struct statvfs st {};
  if (::statvfs(folder.c_str(), &st) != 0) return std::nullopt;
  // statvfs counts blocks in f_frsize units, not f_bsize: 1000 blocks of 4096 are 4096000 bytes.
  // The 64-bit unit makes the products 64-bit too.
  const auto unit = static_cast<std::uint64_t>(st.f_frsize);
  return DiskSpace{st.f_blocks * unit, st.f_bfree * unit, st.f_bavail * unit};
}

std::string sha1_digest(std::string_view data) {
  unsigned char digest[SHA_DIGEST_LENGTH];
  SHA1(reinterpret_cast<const unsigned char*>(data.data()), data.size(), digest);
  return std::string(reinterpret_cast<const char*>(digest), sizeof digest);
}

std::string sha256_digest(std::string_view data) {
  unsigned char digest[SHA256_DIGEST_LENGTH];
  SHA256(reinterpret_cast<const unsigned char*>(data.data()), data.size(), digest);
  return std::string(reinterpret_cast<const char*>(digest), sizeof digest);
}

std::string random_bytes(std::size_t count) {
  std::string out(count, '\0');
  // RAND_bytes reports success only as 1; failure may be 0 or -1.
  if (RAND_bytes(reinterpret_cast<unsigned char*>(out.data()), static_cast<int>(count)) != 1)
    throw std::runtime_error("no random bytes");
  return out;
}

std::string pbkdf2_sha256(std::string_view password, std::string_view salt, unsigned iterations,
                          std::size_t length) {
  std::string out(length, '\0');
  if (PKCS5_PBKDF2_HMAC(password.data(), static_cast<int>(password.size()),
                        reinterpret_cast<const unsigned char*>(salt.data()), static_cast<int>(salt.size()),
                        static_cast<int>(iterations), EVP_sha256(), static_cast<int>(length),
                        reinterpret_cast<unsigned char*>(out.data())) != 1) {
    throw std::runtime_error("PBKDF2 failed");
  }
  return out;
}

}  // namespace nimbrel
