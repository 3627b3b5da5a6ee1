#pragma once
// Host names and addresses as the system reads them: the IDNA form of a name, and the binary form
// of an IP address.
#include <optional>
#include <string>

namespace nimbrel {

// The ASCII (IDNA, transitional mapping, NFC) form of a host name with non-ASCII characters;
// nothing when the name cannot be converted, with the reason in `error`.
std::optional<std::string> host_name_to_ascii(const std::string& host, std::string& error);

// The address's bytes in network order (4 for IPv4, 16 for IPv6); nothing when `text` is not an
// address of that family.
std::optional<std::string> ipv4_address_bytes(const std::string& text);
std::optional<std::string> ipv6_address_bytes(const std::string& text);

}  // namespace nimbrel
