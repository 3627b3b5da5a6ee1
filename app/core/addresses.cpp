/*
 * Decides whether a host name or peer address means this machine. Hosts lose their port first,
 * both kinds are compared in lower case, and both share one IPv4 test.
 */
#include "core/addresses.hpp"

#include <algorithm>

#include "core/text.hpp"

namespace nimbrel {
namespace {

bool is_ipv4_loopback(const std::string& name) {
  // The character check keeps a name such as 127.example.com from passing as an address.
  return name.starts_with("127.") &&
         std::all_of(name.begin(), name.end(), [](char c) { return c == '.' || (c >= '0' && c <= '9'); });
}

}  // namespace

std::string host_name(const std::string& host_port) {
  if (!host_port.empty() && host_port.front() == '[') {
    auto close = host_port.find(']');
    // An unclosed bracket is returned unchanged.
    return close == std::string::npos ? host_port : host_port.substr(0, close + 1);
  }
  // More than one colon: a bare IPv6 address, which carries no port.
  if (std::count(host_port.begin(), host_port.end(), ':') > 1) return host_port;
  auto colon = host_port.find(':');
  return host_port.substr(0, colon);
}

bool is_loopback_host(const std::string& host) {
  std::string name = text::ascii_lower(host_name(host));
  if (name == "localhost" || name == "[::1]" || name == "::1") return true;
  return is_ipv4_loopback(name);
}

bool is_loopback_peer(const std::string& address) {
  std::string a = text::ascii_lower(address);
  if (a == "::1" || a == "[::1]") return true;
  if (a.starts_with("::ffff:")) a = a.substr(7);
  return is_ipv4_loopback(a);
}

}  // namespace nimbrel
