#pragma once
// Opening the front end (openBrowser): the platform's browser candidates in order, each
// started in application mode (1440 by 900) without waiting; the first that starts ends the step.
// When none exists or none starts, the desktop's own opener. Throws when that fails too.
#include <string>

namespace nimbrel::launcher {

void openBrowser(const std::string& address);

}  // namespace nimbrel::launcher
