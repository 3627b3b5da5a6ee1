// The launcher's entry point on POSIX systems: arguments are already bytes of the locale (UTF-8).
#include "launcher_main.hpp"

int main(int argc, char** argv) {
  return nimbrel::launcher::launcherMain(std::vector<std::string>(argv + 1, argv + argc));
}
