#pragma once
// Time-zone names as the zone database knows them, and switching the process's local zone.
#include <string_view>

namespace nimbrel {

// True when `name` is a normalised relative name (no empty, "." or ".." parts) of a regular TZif
// file under $TZDIR, or under the system's zone folder when TZDIR is unset (/usr/share/zoneinfo;
// on Windows the "tzdata/zoneinfo" folder laid out beside the server).
bool is_valid_zone(std::string_view name);

// Makes a valid zone the process's local time zone; an unknown name changes nothing
// and gives false. TZ is process-wide: call it outside any lock that readers of the time hold.
bool apply_timezone(std::string_view name);

}  // namespace nimbrel
