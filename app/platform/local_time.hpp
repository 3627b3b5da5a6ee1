#pragma once
// Calendar time in the process's local zone, and switching that zone to one of the zone database.
#include <ctime>
#include <filesystem>
#include <string_view>

namespace nimbrel {

std::tm local_time(std::time_t t);
std::tm utc_time(std::time_t t);

// The folder of the zone database when TZDIR does not name one.
std::filesystem::path default_zone_folder();

// Makes the zone `name`, whose TZif file is `file`, the process's local zone. False when the file
// cannot be used (nothing changes then). The zone is process-wide: call it outside any lock that
// readers of the time hold.
bool set_local_zone(const std::filesystem::path& file, std::string_view name);

}  // namespace nimbrel
