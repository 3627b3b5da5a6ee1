#include <cstdlib>
#include <string>

#include "platform/local_time.hpp"

namespace nimbrel {

std::tm local_time(std::time_t t) {
  std::tm tm{};
  localtime_r(&t, &tm);
  return tm;
}

std::tm utc_time(std::time_t t) {
  std::tm tm{};
  gmtime_r(&t, &tm);
  return tm;
}

std::filesystem::path default_zone_folder() { return "/usr/share/zoneinfo"; }

// The C library reads the zone from the same database once TZ names it.
bool set_local_zone(const std::filesystem::path&, std::string_view name) {
  if (::setenv("TZ", std::string(name).c_str(), 1) != 0) return false;
  ::tzset();
  return true;
}

}  // namespace nimbrel
