#pragma once
// The parts of a proxy URL ("scheme://user:pass@host:port").
#include <optional>
#include <string>

namespace nimbrel {

struct ProxyAddress {
  std::string scheme;                   // lower case; "" when the URL has none
  std::string host;                     // lower case, IPv6 without brackets
  int port = 0;                         // 0 when the URL names none
  std::optional<std::string> username;  // percent-decoded
  std::optional<std::string> password;
};

// Throws MalformedRequest for a port that is not a number from 0 to 65535.
ProxyAddress parse_proxy_url(const std::string& url);

}  // namespace nimbrel
