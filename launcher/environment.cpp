/*
 * Builds the server's environment by editing its own copy of the launcher's entries.
 * serverEnvironment passes each setting through setEnv, and setEnv and lookup match names by the
 * same prefix test, so the PATH entry that is read is the one later replaced.
 */
#include "environment.hpp"

#include <algorithm>
#include <cctype>

namespace nimbrel::launcher {
namespace {

std::string upper(std::string text) {
  std::transform(text.begin(), text.end(), text.begin(),
                 [](unsigned char c) { return static_cast<char>(std::toupper(c)); });
  return text;
}

bool startsWith(const std::string& text, const std::string& prefix) {
  return text.size() >= prefix.size() && text.compare(0, prefix.size(), prefix) == 0;
}

// The value of the first entry named `name`, or empty.
std::string lookup(const std::vector<std::string>& entries, const std::string& name, bool ignoreCase) {
  // The "=" is part of the prefix so that PATH does not match an entry such as PATHEXT=.EXE.
  const std::string prefix = (ignoreCase ? upper(name) : name) + "=";
  for (const auto& entry : entries) {
    // Upper-casing keeps the length, so the prefix size also cuts the original entry, whose value
    // keeps its case.
    if (startsWith(ignoreCase ? upper(entry) : entry, prefix)) return entry.substr(prefix.size());
  }
  return {};
}

}  // namespace

void setEnv(std::vector<std::string>& entries, const std::string& name, const std::string& value,
            bool ignoreCase) {
  const std::string prefix = (ignoreCase ? upper(name) : name) + "=";
  for (auto& entry : entries) {
    if (startsWith(ignoreCase ? upper(entry) : entry, prefix)) {
      entry = name + "=" + value;
      return;
    }
  }
  entries.push_back(name + "=" + value);
}

std::vector<std::string> serverEnvironment(std::vector<std::string> env, const ServerSettings& s,
                                           const platform::EnvironmentRules& rules) {
  const bool ic = rules.namesIgnoreCase;
  const std::string path = lookup(env, "PATH", ic);
  const std::string dataDir = platform::toUtf8(s.dataDir);
  const std::string downloadDir = platform::toUtf8(s.downloadDir);
  setEnv(env, "DATA_DIR", dataDir, ic);
  setEnv(env, "DOWNLOAD_ROOT", downloadDir, ic);
  setEnv(env, "PIXIV_DOWNLOAD_PATH", downloadDir, ic);
  setEnv(env, "HOST", s.host, ic);
  setEnv(env, "PORT", std::to_string(s.port), ic);
  setEnv(env, "DESKTOP_MODE", "1", ic);
  const std::filesystem::path cert = s.runtimeDir / "cacert.pem";
  std::error_code error;
  // The error_code overload turns a failed check into false instead of an exception, and the
  // variable is then left as inherited.
  if (!rules.certOnlyWhenPresent || std::filesystem::exists(cert, error)) {
    setEnv(env, "SSL_CERT_FILE", platform::toUtf8(cert), ic);
  }
  // An empty PATH gives just the runtime's bin folder: a trailing separator would add the working
  // folder to the server's PATH.
  std::string newPath = platform::toUtf8(s.runtimeDir / "bin");
  // With runtimeDir /r, separator ":" and PATH /usr/bin the result is /r/bin:/usr/bin, so the
  // runtime's programs are found first.
  if (!path.empty()) newPath += rules.listSeparator + path;
  setEnv(env, "PATH", newPath, ic);
  return env;
}

}  // namespace nimbrel::launcher
