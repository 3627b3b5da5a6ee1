#include <idn2.h>

#include "platform/host_names.hpp"

namespace nimbrel {

std::optional<std::string> host_name_to_ascii(const std::string& host, std::string& error) {
  char* out = nullptr;
  // Transitional mapping matches what browsers and older resolvers send for names such as "ß".
  const int rc = ::idn2_to_ascii_8z(host.c_str(), &out, IDN2_NFC_INPUT | IDN2_TRANSITIONAL);
  if (rc != IDN2_OK) {
    error = ::idn2_strerror(rc);
    return std::nullopt;
  }
  std::string result(out);
  ::idn2_free(out);
  return result;
}

}  // namespace nimbrel
