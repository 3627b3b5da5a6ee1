/*
 * Turns the text of an IP address into its raw bytes, with one helper serving both families.
 */
#ifdef _WIN32
#include <winsock2.h>
#include <ws2tcpip.h>
#else
#include <arpa/inet.h>
#endif

#include "platform/host_names.hpp"

namespace nimbrel {
namespace {

std::optional<std::string> address_bytes(int family, const std::string& text, std::size_t size) {
  unsigned char buffer[16];
  if (inet_pton(family, text.c_str(), buffer) != 1) return std::nullopt;
  return std::string(reinterpret_cast<const char*>(buffer), size);
}

}  // namespace

std::optional<std::string> ipv4_address_bytes(const std::string& text) {
  return address_bytes(AF_INET, text, 4);
}
std::optional<std::string> ipv6_address_bytes(const std::string& text) {
  return address_bytes(AF_INET6, text, 16);
}

}  // namespace nimbrel
