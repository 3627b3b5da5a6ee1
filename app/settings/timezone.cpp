/*
 * Checks a zone name as text, then as a file on disk, before the process's local zone is switched
 * to it. The text check runs first, so no path is built from a refused name.
 */
#include "settings/timezone.hpp"

#include <filesystem>
#include <fstream>
#include <string>

#include "platform/local_time.hpp"
#include "platform/system.hpp"
#include "platform/utf8_paths.hpp"

namespace fs = std::filesystem;

namespace nimbrel {
namespace {

fs::path zone_dir() {
  // An empty TZDIR counts as unset.
  const std::string dir = environment_value("TZDIR").value_or("");
  return dir.empty() ? default_zone_folder() : utf8_path(dir);
}

fs::path zone_file(std::string_view name) { return zone_dir() / utf8_path(name); }

// Refuses anything that could reach outside the zone folder or name one file two ways.
bool is_normalised_relative(std::string_view name) {
  if (name.empty() || name.front() == '/' || name.find('\0') != std::string_view::npos) return false;
  std::size_t start = 0;
  // `<=` gives a trailing slash its own empty last part: for "Asia/", start reaches 5, the size,
  // and the name is refused.
  while (start <= name.size()) {
    std::size_t end = name.find('/', start);
    if (end == std::string_view::npos) end = name.size();
    std::string_view part = name.substr(start, end - start);
    if (part.empty() || part == "." || part == "..") return false;
    start = end + 1;
  }
  return true;
}

bool has_tzif_magic(const fs::path& file) {
  std::ifstream in(file, std::ios::binary);
  char magic[4] = {};
  // A file that cannot be opened or holds under four bytes fails the read and gives false.
  return in.read(magic, sizeof magic) && std::string_view(magic, sizeof magic) == "TZif";
}

}  // namespace

bool is_valid_zone(std::string_view name) {
  if (!is_normalised_relative(name)) return false;
  const fs::path file = zone_file(name);
  // With `ec`, a failed lookup reads as false instead of throwing.
  std::error_code ec;
  // Zone folders ("Asia") and the database's index files ("zone.tab") are not zones.
  if (!fs::is_regular_file(file, ec)) return false;
  return has_tzif_magic(file);
}

bool apply_timezone(std::string_view name) {
  if (!is_valid_zone(name)) return false;
  return set_local_zone(zone_file(name), name);
}

}  // namespace nimbrel
