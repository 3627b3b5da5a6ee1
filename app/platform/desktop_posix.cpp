#include <spawn.h>
#include <sys/wait.h>

#include <string>
#include <system_error>
#include <thread>

#include "platform/desktop.hpp"

extern char** environ;

namespace nimbrel {

void open_folder(const std::filesystem::path& folder) {
  std::string program = "xdg-open";
  std::string arg = folder.string();
  char* argv[] = {program.data(), arg.data(), nullptr};
  pid_t pid = 0;
  int err = posix_spawnp(&pid, program.c_str(), nullptr, nullptr, argv, environ);
  if (err != 0) throw std::system_error(err, std::generic_category(), "xdg-open");
  // Reap it whenever it ends so it never lingers as a zombie.
  std::thread([pid] { waitpid(pid, nullptr, 0); }).detach();
}

}  // namespace nimbrel
