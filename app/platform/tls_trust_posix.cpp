#include <openssl/ssl.h>
#include <openssl/x509.h>
#include <openssl/x509_vfy.h>
#include <sys/stat.h>

#include <cstdlib>
#include <mutex>
#include <optional>
#include <string>

#include "platform/tls_trust.hpp"

namespace nimbrel {
namespace {

struct TrustStoreRef {
  void operator()(X509_STORE* store) const { X509_STORE_free(store); }
};
using TrustStore = std::unique_ptr<X509_STORE, TrustStoreRef>;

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

// A new reference to the store for the current CA bundle: the file SSL_CERT_FILE names, else the
// system's default bundle and certificate folder. The bundle is parsed again only when that file
// changes (another path, inode, size or modification time). Empty when the bundle cannot be read;
// the caller then leaves loading to curl, whose error names the file.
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
    if (!fresh) return {};
    cached = std::move(fresh);
    cached_key = *key;
  }
  X509_STORE_up_ref(cached.get());
  return TrustStore(cached.get());
}

CURLcode use_trust_store(CURL*, void* ssl_ctx, void* store) {
  auto* trust = static_cast<X509_STORE*>(store);
  X509_STORE_up_ref(trust);
  SSL_CTX_set_cert_store(static_cast<SSL_CTX*>(ssl_ctx), trust);  // takes that reference
  return CURLE_OK;
}

}  // namespace

TrustedCertificates::TrustedCertificates() {
  if (TrustStore store = shared_trust_store())
    store_ = std::shared_ptr<X509_STORE>(store.release(), TrustStoreRef{});
}

void TrustedCertificates::apply(CURL* h) const {
  if (auto* trust = const_cast<X509_STORE*>(static_cast<const X509_STORE*>(store_.get()))) {
    // Every attempt opens a new connection, and parsing the bundle anew for each one cost more
    // than the handshake itself: the connection's context takes the shared, parsed store instead.
    curl_easy_setopt(h, CURLOPT_CAINFO, nullptr);
    curl_easy_setopt(h, CURLOPT_CAPATH, nullptr);
    curl_easy_setopt(h, CURLOPT_SSL_CTX_FUNCTION, use_trust_store);
    curl_easy_setopt(h, CURLOPT_SSL_CTX_DATA, trust);
  } else if (const char* ca = std::getenv("SSL_CERT_FILE"); ca != nullptr && *ca != '\0') {
    curl_easy_setopt(h, CURLOPT_CAINFO, ca);
  }
}

}  // namespace nimbrel
