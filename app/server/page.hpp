#pragma once
// The front end's page: the one file that names the version, and the Content-Security-Policy
// that lets it run nothing but its own scripts.
#include <string>
#include <string_view>

namespace nimbrel {

// Replaces every "{{version}}" of the page with `version` (HTML-escaped).
std::string fill_page(std::string_view page, std::string_view version);

// The page's policy: scripts, styles, requests and fonts from the server itself, each inline
// script of `page` (the theme script) by its SHA-256 hash, images from the server and data:,
// nothing embedded, no inline handlers, no base or framing.
std::string page_policy(std::string_view page);

}  // namespace nimbrel
