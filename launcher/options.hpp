#pragma once
// The launcher's command line: options in single- or double-dash form, a value as the
// next argument or after "=", the boolean alone or with "=true"/"=false", parsing stops at the
// first argument that is not an option. The grammar is that of a Go flag set, whose messages and
// usage layout the launcher keeps.
#include <string>
#include <variant>
#include <vector>

namespace nimbrel::launcher {

struct Options {
  int port = 4215;
  std::string host = "127.0.0.1";
  std::string dataDir;
  std::string downloadDir;
  bool noBrowser = false;
};

// What parsing decided: run with these options, or end with an exit status after printing `text`
// to standard error (the usage for -h/-help with status 0; the error and the usage with status 2).
struct ParseExit {
  int status;
  std::string text;
};
using ParseResult = std::variant<Options, ParseExit>;

// `arguments` excludes the program name; `program` names it in the usage.
ParseResult parseOptions(const std::vector<std::string>& arguments, const std::string& program = "nimbrel");

std::string usageText(const std::string& program);

}  // namespace nimbrel::launcher
