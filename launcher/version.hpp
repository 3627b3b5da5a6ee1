#pragma once
// The launcher's version, fixed at build time: it names the runtime directory, fills the runtime's
// marker and the first log line.
#include <string>

namespace nimbrel::launcher {

// The build defines it from project(… VERSION …) in CMakeLists.txt, the one place it is written.
#ifndef NIMBREL_VERSION
#error "NIMBREL_VERSION is defined by the build (launcher/CMakeLists.txt)"
#endif
inline constexpr const char* kVersion = NIMBREL_VERSION;

// ASCII letters, digits, "-", "." and "_" kept, every other byte (so every non-ASCII character)
// becomes "-"; leading and trailing "-" and "." removed; an empty result is "dev".
std::string safeVersion(const std::string& version);

}  // namespace nimbrel::launcher
