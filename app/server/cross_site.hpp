#pragma once
// A page on any site can make the user's browser send simple requests to this loopback server,
// and DNS rebinding lets a foreign page read the replies. These checks refuse both while leaving
// header-less clients (the launcher, scripts) and the front end itself alone.
#include <optional>
#include <string>

#include "core/addresses.hpp"

namespace nimbrel {

// The refusal message, or nothing when the request may pass. The Host must be a loopback name or
// address, or listed in ALLOWED_HOSTS; listening off loopback, any address written out passes too.
// `is_api` enables the Origin check.
std::optional<std::string> cross_site_refusal(const std::string& origin, const std::string& host_header,
                                              bool listening_on_loopback, bool is_api);

}  // namespace nimbrel
