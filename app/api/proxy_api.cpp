/*
 * Tests a proxy through the client. A missing or blank proxy_url leaves the optional empty, so the
 * client is told that no URL was given.
 */
#include "api/proxy_api.hpp"

#include <optional>

#include "core/text.hpp"
#include "http/handler.hpp"
#include "pixiv/client.hpp"

namespace nimbrel {

Json api_proxy_test(Services& services, const Request& req, const RouteParams&) {
  std::optional<std::string> proxy_url;
  if (auto it = req.body.find("proxy_url"); it != req.body.end()) {
    std::string given = text::trim(as_text(*it));
    if (!given.empty()) proxy_url = std::move(given);
  }
  return services.client.test_proxy(proxy_url);
}

}  // namespace nimbrel
