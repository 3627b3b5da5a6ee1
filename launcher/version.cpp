/*
 * Reduces a version string to a restricted ASCII form in two steps: a scan that keeps or replaces
 * characters, then a trim of both ends.
 */
#include "version.hpp"

namespace nimbrel::launcher {

std::string safeVersion(const std::string& version) {
  std::string out;
  for (std::size_t i = 0; i < version.size(); ++i) {
    const auto c = static_cast<unsigned char>(version[i]);
    const bool kept = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
                      c == '-' || c == '.' || c == '_';
    if (kept) {
      out += static_cast<char>(c);
      continue;
    }
    out += '-';
    // One "-" per character, not per byte: skip the continuation bytes of a UTF-8 sequence.
    while (c >= 0x80 && i + 1 < version.size() && (static_cast<unsigned char>(version[i + 1]) & 0xC0) == 0x80)
      ++i;
  }
  // Trimming comes after replacement, so dashes made from odd characters go too: "é1.0+" becomes
  // "-1.0-", then "1.0". A "_" at either end stays.
  const auto first = out.find_first_not_of("-.");
  if (first == std::string::npos) return "dev";
  const auto last = out.find_last_not_of("-.");
  return out.substr(first, last - first + 1);
}

}  // namespace nimbrel::launcher
