/*
 * Keeps one parsed certificate store for the process and hands out counted references to it.
 * shared_trust_store identifies the bundle file by a key built from stat and, under a mutex,
 * reloads it only when that key differs from the cached one. Handles given out earlier stay valid
 * after a reload, because replacing the cached store drops only the cache's own reference.
 */
#include "pixiv/trust_store.hpp"

#include <openssl/x509.h>
#include <sys/stat.h>

#include <cstdlib>
#include <mutex>
#include <optional>
#include <string>

namespace nimbrel {
namespace {

struct BundleKey {
  std::string path;
  dev_t device = 0;
  ino_t inode = 0;
  off_t size = 0;
  long long mtime_ns = 0;
  bool operator==(const BundleKey&) const = default;
};

std::optional<BundleKey> bundle_key(const std::string& path) {
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) return std::nullopt;
  return BundleKey{path, st.st_dev, st.st_ino, st.st_size,
                   static_cast<long long>(st.st_mtim.tv_sec) * 1000000000LL + st.st_mtim.tv_nsec};
}

TrustStore load_store(const std::string& path, bool system_default) {
  TrustStore store(X509_STORE_new());
  if (!store || X509_STORE_load_file(store.get(), path.c_str()) != 1) return {};
  // The system's hashed certificate folder stands beside its bundle, as it does for curl.
  if (system_default) (void)X509_STORE_load_path(store.get(), X509_get_default_cert_dir());
  // curl trusts a certificate of the bundle even when it is not a root; keep that.
  X509_STORE_set_flags(store.get(), X509_V_FLAG_PARTIAL_CHAIN);
  return store;
}

}  // namespace

TrustStore shared_trust_store() {
  static std::mutex mutex;
  static BundleKey cached_key;
  static TrustStore cached;

  const char* env = std::getenv("SSL_CERT_FILE");
  const bool system_default = env == nullptr || *env == '\0';
  const std::string path = system_default ? X509_get_default_cert_file() : env;
  const std::optional<BundleKey> key = bundle_key(path);
  if (!key) return {};

  std::lock_guard lock(mutex);
  if (!cached || !(cached_key == *key)) {
    TrustStore fresh = load_store(path, system_default);
    // A failed load leaves the previous store and key in place, so the next call tries again.
    if (!fresh) return {};
    cached = std::move(fresh);
    cached_key = *key;
  }
  // The handle returned below frees one reference when destroyed, so one is added for it first;
  // otherwise the cache would be left with a freed store.
  X509_STORE_up_ref(cached.get());
  return TrustStore(cached.get());
}

}  // namespace nimbrel
