/*
 * Answers the same questions through the Win32 API and CNG (bcrypt). Text crosses into wide
 * strings at the edge, so names outside the ANSI code page survive. Both digests go through one
 * helper that keeps its algorithm providers in a map under a mutex; PBKDF2 holds a separate
 * provider, opened in HMAC mode. These handles stay open until the process ends.
 */
#include <windows.h>
// After windows.h:
#include <bcrypt.h>

#include <cstdlib>
#include <map>
#include <mutex>
#include <stdexcept>

#include "platform/system.hpp"
#include "platform/utf8_paths.hpp"

namespace fs = std::filesystem;

namespace nimbrel {

std::optional<std::string> environment_value(const char* name) {
  // The wide table: the narrow one holds the ANSI code page's rendering of a folder's name.
  const wchar_t* value = _wgetenv(utf8_path(name).c_str());
  if (value == nullptr) return std::nullopt;
  return path_text(fs::path(value));
}

fs::path executable_path() {
  std::wstring buffer(MAX_PATH, L'\0');
  for (;;) {
    const DWORD n = GetModuleFileNameW(nullptr, buffer.data(), static_cast<DWORD>(buffer.size()));
    if (n == 0) return {};
    // A path that does not fit is cut and the buffer's full size returned, so only a smaller
    // result is complete. Otherwise the buffer doubles, 260 to 520 characters and so on, and the
    // call is repeated.
    if (n < buffer.size()) return fs::path(buffer.substr(0, n));
    buffer.resize(buffer.size() * 2);
  }
}

std::optional<DiskSpace> disk_space(const fs::path& folder) {
  // The API fills these in the order available, total, free; DiskSpace wants total, free,
  // available.
  ULARGE_INTEGER available{}, total{}, free{};
  if (!GetDiskFreeSpaceExW(folder.c_str(), &available, &total, &free)) return std::nullopt;
  return DiskSpace{total.QuadPart, free.QuadPart, available.QuadPart};
}

namespace {

// One provider per algorithm for the process: opening it is the expensive step, and it serves
// every thread.
std::string digest(const wchar_t* algorithm, std::string_view data, ULONG size) {
  static std::mutex mutex;
  static std::map<std::wstring, BCRYPT_ALG_HANDLE> providers;
  BCRYPT_ALG_HANDLE provider = nullptr;
  {
    // The lock covers only the lookup and the opening; hashing runs outside it, on a hash object
    // of its own for each call.
    std::lock_guard lock(mutex);
    // A new entry starts as null, which marks a provider still to be opened.
    BCRYPT_ALG_HANDLE& slot = providers[algorithm];
    if (slot == nullptr) BCryptOpenAlgorithmProvider(&slot, algorithm, nullptr, 0);
    provider = slot;
  }
  std::string out(size, '\0');
  BCRYPT_HASH_HANDLE hash = nullptr;
  if (provider == nullptr || BCryptCreateHash(provider, &hash, nullptr, 0, nullptr, 0, 0) != 0) {
    throw std::runtime_error("hash unavailable");
  }
  BCryptHashData(hash, reinterpret_cast<PUCHAR>(const_cast<char*>(data.data())),
                 static_cast<ULONG>(data.size()), 0);
  BCryptFinishHash(hash, reinterpret_cast<PUCHAR>(out.data()), size, 0);
  BCryptDestroyHash(hash);
  return out;
}

}  // namespace

std::string sha1_digest(std::string_view data) { return digest(BCRYPT_SHA1_ALGORITHM, data, 20); }

std::string random_bytes(std::size_t count) {
  std::string out(count, '\0');
  // The null provider is valid only together with the system-preferred flag.
  if (BCryptGenRandom(nullptr, reinterpret_cast<PUCHAR>(out.data()), static_cast<ULONG>(count),
                      BCRYPT_USE_SYSTEM_PREFERRED_RNG) != 0) {
    throw std::runtime_error("no random bytes");
  }
  return out;
}

std::string pbkdf2_sha256(std::string_view password, std::string_view salt, unsigned iterations,
                          std::size_t length) {
  // Opened once, on the first call, even when threads race for it. The derivation needs a provider
  // with the HMAC flag, so the plain SHA-256 one from digest() would not do. If opening fails, the
  // handle stays null and each call throws.
  static const BCRYPT_ALG_HANDLE hmac = [] {
    BCRYPT_ALG_HANDLE h = nullptr;
    BCryptOpenAlgorithmProvider(&h, BCRYPT_SHA256_ALGORITHM, nullptr, BCRYPT_ALG_HANDLE_HMAC_FLAG);
    return h;
  }();
  std::string out(length, '\0');
  if (hmac == nullptr ||
      BCryptDeriveKeyPBKDF2(hmac, reinterpret_cast<PUCHAR>(const_cast<char*>(password.data())),
                            static_cast<ULONG>(password.size()),
                            reinterpret_cast<PUCHAR>(const_cast<char*>(salt.data())),
                            static_cast<ULONG>(salt.size()), iterations, reinterpret_cast<PUCHAR>(out.data()),
                            static_cast<ULONG>(length), 0) != 0) {
    throw std::runtime_error("PBKDF2 failed");
  }
  return out;
}
std::string sha256_digest(std::string_view data) { return digest(BCRYPT_SHA256_ALGORITHM, data, 32); }

}  // namespace nimbrel
