#include <mutex>
#include <string>

#include "platform/files.hpp"
#include "platform/system.hpp"
#include "platform/tls_trust.hpp"
#include "platform/utf8_paths.hpp"

namespace nimbrel {
namespace {

// The bundle SSL_CERT_FILE names, read once per change of the file. Handed to curl as bytes: the
// path itself may hold characters (a CJK user name) that Schannel's file loading would not read.
struct Bundle {
  std::string path;
  std::uint64_t size = 0;
  std::time_t modified = 0;
  std::shared_ptr<const std::string> pem;
};

std::shared_ptr<const std::string> current_bundle() {
  static std::mutex mutex;
  static Bundle cached;
  const std::string path = environment_value("SSL_CERT_FILE").value_or("");
  if (path.empty()) return nullptr;
  const int fd = fileio::open_read(utf8_path(path));
  if (fd < 0) return nullptr;
  fileio::FileStatus st;
  std::shared_ptr<const std::string> pem;
  if (fileio::status(fd, st) && st.regular) {
    std::lock_guard lock(mutex);
    if (cached.pem && cached.path == path && cached.size == st.size && cached.modified == st.modified) {
      pem = cached.pem;
    } else {
      std::string bytes(static_cast<std::size_t>(st.size), '\0');
      std::size_t got = 0;
      while (got < bytes.size()) {
        const long long n = fileio::read(fd, bytes.data() + got, bytes.size() - got);
        if (n <= 0) break;
        got += static_cast<std::size_t>(n);
      }
      bytes.resize(got);
      pem = std::make_shared<const std::string>(std::move(bytes));
      cached = {path, st.size, st.modified, pem};
    }
  }
  fileio::close(fd);
  return pem;
}

}  // namespace

TrustedCertificates::TrustedCertificates() : store_(current_bundle()) {}

void TrustedCertificates::apply(CURL* h) const {
  if (const auto* pem = static_cast<const std::string*>(store_.get())) {
    curl_blob blob{const_cast<char*>(pem->data()), pem->size(), CURL_BLOB_NOCOPY};
    curl_easy_setopt(h, CURLOPT_CAINFO_BLOB, &blob);
  }
  // Schannel asks for the revocation state of each certificate itself, outside the transfer's
  // proxy; where that cannot get through (a network reached only through the proxy), the
  // check is skipped rather than every request refused.
  curl_easy_setopt(h, CURLOPT_SSL_OPTIONS, static_cast<long>(CURLSSLOPT_REVOKE_BEST_EFFORT));
}

}  // namespace nimbrel
