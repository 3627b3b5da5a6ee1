#pragma once
// What the runtime directory holds on this platform. The marker rule, the step order,
// the filters and every check of the extraction are the same everywhere.
//   Linux:   the application archive only: the server executable and web/; FFmpeg, the zone
//            database and the CA certificates come from the system.
//   Windows: the application archive (nimbrel-server.exe and web/), the zone package (tzdata/),
//            FFmpeg (bin/ffmpeg.exe) and the CA bundle (cacert.pem).
#include <string>
#include <vector>

#include "runtime/extract.hpp"

namespace nimbrel::launcher {

#ifdef _WIN32
inline constexpr const char* kServerExecutable = "nimbrel-server.exe";
#else
inline constexpr const char* kServerExecutable = "nimbrel-server";
#endif
// The native server takes no arguments (the shipped Python server was "-m app.server").
inline const std::vector<std::string> kServerArguments{};

inline constexpr const char* kAppArchive = "assets/app.zip";
inline constexpr const char* kCaBundle = "assets/cacert.pem";
inline constexpr const char* kMarker = ".ready";

struct ArchiveStep {
  const char* asset;
  EntryFilter filter;  // empty: every entry as it is
};

// The archives of a full extraction, in order.
inline std::vector<ArchiveStep> fullExtractionSteps() {
#ifdef _WIN32
  return {{kAppArchive, {}},
          {"assets/tzdata.zip", zoneFilter},
          {"assets/ffmpeg-release-essentials.zip", ffmpegFilter}};
#else
  return {{kAppArchive, {}}};
#endif
}

}  // namespace nimbrel::launcher
