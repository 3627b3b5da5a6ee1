#pragma once
// The application log: the lines the front end's log panel shows ("info", "warn" or "error"),
// kept in the store and echoed into the server log (warn and error as warnings).
#include <string>

namespace nimbrel {

class Logger;
class Store;

class EventLog {
 public:
  EventLog(Store& store, Logger& logger) : store_(store), logger_(logger) {}

  // Never throws: a line that cannot be stored must never stop a download, a check or a request.
  void write(const std::string& message, const std::string& level = "info") const noexcept;

 private:
  Store& store_;
  Logger& logger_;
};

}  // namespace nimbrel
