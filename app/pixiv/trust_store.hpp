#pragma once
// The certificates that server certificates are checked against, parsed once and shared by every
// TLS connection of the process.
#include <openssl/x509_vfy.h>

#include <memory>

namespace nimbrel {

struct TrustStoreRef {
  void operator()(X509_STORE* store) const { X509_STORE_free(store); }
};
using TrustStore = std::unique_ptr<X509_STORE, TrustStoreRef>;

// A new reference to the store for the current CA bundle: the file SSL_CERT_FILE names, else the
// system's default bundle and certificate folder. The bundle is parsed again only when that file
// changes (another path, inode, size or modification time). Empty when the bundle cannot be read;
// the caller then leaves loading to curl, whose error names the file.
TrustStore shared_trust_store();

}  // namespace nimbrel
