#pragma once
// Shared pieces of the launcher's unit tests: a temporary folder, file helpers, and a sandbox that
// points the install directory (XDG_DATA_HOME) at a temporary folder for the test's duration.
#include <stdlib.h>
#include <sys/stat.h>

#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>

#include "../../unit/test_support.hpp"

namespace nimbrel::launcher::testing {

using nimbrel::testing::TempDir;

inline std::string readFile(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream out;
  out << in.rdbuf();
  return out.str();
}

inline void writeFile(const std::filesystem::path& path, const std::string& content) {
  std::filesystem::create_directories(path.parent_path());
  std::ofstream(path, std::ios::binary) << content;
}

inline unsigned modeOf(const std::filesystem::path& path) {
  struct stat info {};
  ::stat(path.c_str(), &info);
  return info.st_mode & 07777;
}

// Sets an environment variable for the scope (restores the old value after).
class ScopedEnv {
 public:
  ScopedEnv(const char* name, const std::string& value) : name_(name) {
    if (const char* old = std::getenv(name)) old_ = old, had_ = true;
    ::setenv(name, value.c_str(), 1);
  }
  ~ScopedEnv() {
    if (had_)
      ::setenv(name_, old_.c_str(), 1);
    else
      ::unsetenv(name_);
  }
  ScopedEnv(const ScopedEnv&) = delete;
  ScopedEnv& operator=(const ScopedEnv&) = delete;

 private:
  const char* name_;
  std::string old_;
  bool had_ = false;
};

// The launcher log goes to a temporary install directory.
class InstallSandbox {
 public:
  InstallSandbox() : xdg_("XDG_DATA_HOME", dir_.path().string()) {}
  std::filesystem::path installDir() const { return dir_.path() / "Nimbrel"; }
  std::string log() const { return readFile(installDir() / "launcher.log"); }

 private:
  TempDir dir_;
  ScopedEnv xdg_;
};

}  // namespace nimbrel::launcher::testing
