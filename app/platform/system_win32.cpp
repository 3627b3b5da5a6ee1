#include <windows.h>
// After windows.h:
#include <bcrypt.h>

#include <cstdlib>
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
    if (n < buffer.size()) return fs::path(buffer.substr(0, n));
    buffer.resize(buffer.size() * 2);
  }
}

std::optional<DiskSpace> disk_space(const fs::path& folder) {
  ULARGE_INTEGER available{}, total{}, free{};
  if (!GetDiskFreeSpaceExW(folder.c_str(), &available, &total, &free)) return std::nullopt;
  return DiskSpace{total.QuadPart, free.QuadPart, available.QuadPart};
}

std::string sha1_digest(std::string_view data) {
  // One provider for the process: opening it is the expensive step, and it serves every thread.
  static const BCRYPT_ALG_HANDLE provider = [] {
    BCRYPT_ALG_HANDLE h = nullptr;
    BCryptOpenAlgorithmProvider(&h, BCRYPT_SHA1_ALGORITHM, nullptr, 0);
    return h;
  }();
  std::string digest(20, '\0');
  BCRYPT_HASH_HANDLE hash = nullptr;
  if (provider == nullptr || BCryptCreateHash(provider, &hash, nullptr, 0, nullptr, 0, 0) != 0) {
    throw std::runtime_error("SHA-1 unavailable");
  }
  BCryptHashData(hash, reinterpret_cast<PUCHAR>(const_cast<char*>(data.data())),
                 static_cast<ULONG>(data.size()), 0);
  BCryptFinishHash(hash, reinterpret_cast<PUCHAR>(digest.data()), 20, 0);
  BCryptDestroyHash(hash);
  return digest;
}

}  // namespace nimbrel
