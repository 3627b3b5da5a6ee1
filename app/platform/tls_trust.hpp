#pragma once
// The certificates that server certificates are checked against, for one curl transfer: the
// bundle SSL_CERT_FILE names, else the system's own trust.
#include <curl/curl.h>

#include <memory>

namespace nimbrel {

class TrustedCertificates {
 public:
  // Takes the current bundle; what it holds stays valid for as long as the object lives, so it
  // must outlive the transfers it is applied to.
  TrustedCertificates();
  void apply(CURL* handle) const;

 private:
  std::shared_ptr<const void> store_;
};

}  // namespace nimbrel
