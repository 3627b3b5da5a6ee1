/*
 * Turns an argument list into either filled Options or a ParseExit, and prints nothing itself.
 * parseOptions walks the list once, splits each option into name and value, and hands the value to
 * parseBool, parseInt or straight to a string field. The first error ends the walk through
 * failure, which puts the text of usageText under the message.
 */
#include "options.hpp"

#include <algorithm>
#include <cctype>
#include <charconv>
#include <climits>
#include <optional>

#include "platform/platform.hpp"

namespace nimbrel::launcher {
namespace {

// Go's strconv.ParseBool.
std::optional<bool> parseBool(const std::string& text) {
  for (const char* yes : {"1", "t", "T", "TRUE", "true", "True"}) {
    if (text == yes) return true;
  }
  for (const char* no : {"0", "f", "F", "FALSE", "false", "False"}) {
    if (text == no) return false;
  }
  return std::nullopt;
}

enum class IntProblem { None, Syntax, Range };

// The port is a decimal integer, as the server reads its PORT: an optional sign, then digits only.
IntProblem parseInt(const std::string& text, long long& out) {
  // An empty text or a lone sign has no digits after the sign and is refused by the check below,
  // which also makes reading text[0] further down valid.
  const std::size_t sign = !text.empty() && (text[0] == '+' || text[0] == '-') ? 1 : 0;
  const auto digit = [](char c) { return c >= '0' && c <= '9'; };
  if (text.size() == sign || !std::all_of(text.begin() + static_cast<long>(sign), text.end(), digit))
    return IntProblem::Syntax;
  const char* first = text.data() + (text[0] == '+' ? 1 : 0);  // from_chars takes "-" but not "+"
  const auto [end, error] = std::from_chars(first, text.data() + text.size(), out);
  // Digits alone can still overflow: 99999999999999999999 exceeds long long and gives Range, while
  // 3000000000 passes here and is refused by the int check in parseOptions.
  if (error == std::errc::result_out_of_range) return IntProblem::Range;
  return error == std::errc() && end == text.data() + text.size() ? IntProblem::None : IntProblem::Syntax;
}

// Escapes only quotes and backslashes and passes other bytes unchanged: a"b becomes "a\"b".
std::string goQuoted(const std::string& text) {
  std::string out = "\"";
  for (char c : text) {
    if (c == '"' || c == '\\') out += '\\';
    out += c;
  }
  return out + "\"";
}

ParseExit failure(const std::string& message, const std::string& program) {
  return {2, message + "\n" + usageText(program)};
}

}  // namespace

std::string usageText(const std::string& program) {
  // Go's flag.PrintDefaults: options sorted by name, the default after the usage text unless it is
  // the type's zero value.
  std::string text = "Usage of " + program + ":\n";
  text += "  -data-dir string\n    \t" + std::string(platform::dataDirUsage()) + "\n";
  text += "  -download-dir string\n    \t" + std::string(platform::downloadDirUsage()) + "\n";
  text += "  -host string\n    \t监听地址（默认仅本机） (default \"127.0.0.1\")\n";
  text += "  -no-browser\n    \t只启动服务，不打开浏览器\n";
  text += "  -port int\n    \t本地监听端口 (default 4215)\n";
  return text;
}

ParseResult parseOptions(const std::vector<std::string>& arguments, const std::string& program) {
  Options options;
  for (std::size_t i = 0; i < arguments.size(); ++i) {
    const std::string& arg = arguments[i];
    // A lone "-" also counts as a non-option; the size test comes first because arg[1] is read
    // below.
    if (arg.size() < 2 || arg[0] != '-') break;  // the first argument that is not an option
    std::size_t dashes = 1;
    if (arg[1] == '-') {
      dashes = 2;
      if (arg.size() == 2) break;  // "--" ends the options
    }
    std::string name = arg.substr(dashes);
    // Refuses ---port and --=5, whose names would begin with a dash or be empty once split.
    if (name.empty() || name[0] == '-' || name[0] == '=') {
      return failure("bad flag syntax: " + arg, program);
    }
    std::optional<std::string> value;
    // Splits at the first "=", so later ones stay in the value: -data-dir=/a=b gives /a=b. Nothing
    // after the "=" still counts as a given, empty value.
    if (auto eq = name.find('='); eq != std::string::npos) {
      value = name.substr(eq + 1);
      name.resize(eq);
    }
    const bool known = name == "port" || name == "host" || name == "data-dir" || name == "download-dir" ||
                       name == "no-browser";
    if (!known) {
      if (name == "h" || name == "help") return ParseExit{0, usageText(program)};
      return failure("flag provided but not defined: -" + name, program);
    }
    if (name == "no-browser") {
      // The next argument is not consumed here: in "-no-browser false" the word false is a
      // non-option and ends the parsing with noBrowser true.
      if (!value) {
        options.noBrowser = true;
        continue;
      }
      auto parsed = parseBool(*value);
      if (!parsed) {
        return failure("invalid boolean value " + goQuoted(*value) + " for -" + name + ": parse error",
                       program);
      }
      options.noBrowser = *parsed;
      continue;
    }
    if (!value) {
      if (i + 1 >= arguments.size()) return failure("flag needs an argument: -" + name, program);
      // Steps over the value so that the loop does not read it as an option; a leading dash makes
      // no difference, so "-host -port" sets host to "-port".
      value = arguments[++i];
    }
    if (name == "port") {
      long long port = 0;
      switch (parseInt(*value, port)) {
        case IntProblem::Syntax:
          return failure("invalid value " + goQuoted(*value) + " for flag -port: parse error", program);
        case IntProblem::Range:
          return failure("invalid value " + goQuoted(*value) + " for flag -port: value out of range",
                         program);
        case IntProblem::None:
          break;
      }
      if (port < INT_MIN || port > INT_MAX) {
        return failure("invalid value " + goQuoted(*value) + " for flag -port: value out of range", program);
      }
      options.port = static_cast<int>(port);
    } else if (name == "host") {
      options.host = *value;
    } else if (name == "data-dir") {
      options.dataDir = *value;
    } else {
      options.downloadDir = *value;
    }
  }
  return options;
}

}  // namespace nimbrel::launcher
