/*
 * Answers a health probe from the configuration alone, without reading the store, the settings or
 * pixiv.
 */
#include "api/system_api.hpp"

#include "core/config.hpp"

namespace nimbrel {

Json api_health(Services& services, const Request&, const RouteParams&) {
  Json reply = Json::object();
  reply["ok"] = true;
  reply["service"] = "nimbrel";
  reply["version"] = services.config.version;
  return reply;
}

}  // namespace nimbrel
