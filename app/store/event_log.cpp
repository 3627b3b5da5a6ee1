#include "store/event_log.hpp"

#include "core/logger.hpp"
#include "store/store.hpp"

namespace nimbrel {

void EventLog::write(const std::string& message, const std::string& level) const noexcept {
  try {
    store_.log(message, level);
  } catch (...) {
    // The user's copy is a convenience; the server log below still has the line.
  }
  try {
    if (level == "warn" || level == "error") {
      logger_.warning("{}", message);
    } else {
      logger_.info("{}", message);
    }
  } catch (...) {
  }
}

}  // namespace nimbrel
