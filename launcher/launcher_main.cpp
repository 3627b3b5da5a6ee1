// The launcher's main: lays out the runtime, finds or starts the server, opens the front end and
// stays until the server ends.
#include "launcher_main.hpp"

#include <string>
#include <variant>
#include <vector>

#include "errors.hpp"
#include "log.hpp"
#include "options.hpp"
#include "platform/platform.hpp"
#include "run.hpp"

namespace nimbrel::launcher {

int launcherMain(const std::vector<std::string>& arguments) {
  const ParseResult parsed = parseOptions(arguments);
  if (const auto* exit = std::get_if<ParseExit>(&parsed)) {
    platform::writeStderr(exit->text);
    return exit->status;
  }
  try {
    run(std::get<Options>(parsed));
    return 0;
  } catch (const std::exception& e) {
    logf(std::string("FATAL: ") + e.what());
    platform::showMessageBox(failureMessage(e.what()));
    return 1;
  }
}

}  // namespace nimbrel::launcher
