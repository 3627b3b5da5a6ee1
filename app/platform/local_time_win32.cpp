#include <time.h>

#include <fstream>
#include <memory>
#include <mutex>
#include <sstream>

#include "platform/local_time.hpp"
#include "platform/system.hpp"
#include "platform/zone_rules.hpp"

namespace fs = std::filesystem;

namespace nimbrel {
namespace {

// The C runtime knows no zone database: the zone chosen in the settings is read from the one
// laid out beside the server, and local time computed from its rules.
std::mutex g_zone_mutex;  // guards g_zone
std::shared_ptr<const ZoneRules> g_zone;

std::shared_ptr<const ZoneRules> current_zone() {
  std::lock_guard lock(g_zone_mutex);
  return g_zone;
}

}  // namespace

std::tm utc_time(std::time_t t) {
  std::tm tm{};
  gmtime_s(&tm, &t);
  return tm;
}

std::tm local_time(std::time_t t) {
  const auto zone = current_zone();
  if (!zone) {
    std::tm tm{};
    localtime_s(&tm, &t);
    return tm;
  }
  const UtcOffset offset = zone->offset_at(static_cast<std::int64_t>(t));
  std::tm tm = utc_time(t + offset.seconds);
  tm.tm_isdst = offset.dst ? 1 : 0;
  return tm;
}

fs::path default_zone_folder() { return executable_path().parent_path() / "tzdata" / "zoneinfo"; }

bool set_local_zone(const fs::path& file, std::string_view) {
  std::ifstream in(file, std::ios::binary);
  std::ostringstream bytes;
  bytes << in.rdbuf();
  auto rules = ZoneRules::parse(bytes.str());
  if (!rules) return false;
  std::lock_guard lock(g_zone_mutex);
  g_zone = std::make_shared<const ZoneRules>(std::move(*rules));
  return true;
}

}  // namespace nimbrel
