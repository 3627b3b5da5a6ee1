// The command-line grammar as a table.
#include "options.hpp"

#include <gtest/gtest.h>

namespace nimbrel::launcher {
namespace {

// Runs parseOptions over a table in which each row is one command line and becomes a test of its
// own. A row with a negative exitStatus must parse, and its five option values are compared with
// expected. Any other row must end in a ParseExit, where expected is not looked at: status 0 is a
// request for help and prints the usage alone, status 2 is an error whose first line is errorLine,
// with the usage after it. The usage text has a separate test.
struct Case {
  const char* title;
  std::vector<std::string> args;
  int exitStatus;  // -1: parsed
  Options expected;
  const char* errorLine = "";  // first line printed with exit status 2
};

Options with(int port, std::string host, std::string data, std::string download, bool noBrowser) {
  return Options{port, std::move(host), std::move(data), std::move(download), noBrowser};
}

// The empty folders mean that none was given: the parser leaves them blank and does not fill in
// the defaults named in the usage text.
const Options kDefaults = with(4215, "127.0.0.1", "", "", false);

class OptionsGrammar : public ::testing::TestWithParam<Case> {};

// Arguments are read from left to right and a repeated option overwrites the earlier value, so
// -port=1 -port=2 gives 2. Reading stops at the first non-option: with file between the two, the
// port stays 1. A boolean takes a value only after an equals sign, so in -no-browser false the
// option is on and false merely ends the options.
TEST_P(OptionsGrammar, Parses) {
  const Case& c = GetParam();
  ParseResult result = parseOptions(c.args);
  if (c.exitStatus < 0) {
    // The message is evaluated only when the check fails, and then the variant does hold a
    // ParseExit; on a parsed result this get would throw.
    ASSERT_TRUE(std::holds_alternative<Options>(result)) << std::get<ParseExit>(result).text;
    const auto& o = std::get<Options>(result);
    // Numbers are plain decimal with an optional sign: 010 gives 10 and +5002 gives 5002, while
    // 0x1000, 4_215, +-1 and a leading blank are parse errors. Too many digits are reported as out
    // of range instead.
    EXPECT_EQ(o.port, c.expected.port);
    // An empty value counts as given: -host= yields an empty host, not the default address.
    EXPECT_EQ(o.host, c.expected.host);
    // A separate value is taken as it stands, even with a leading dash, so -data-dir -odd sets the
    // folder to -odd.
    EXPECT_EQ(o.dataDir, c.expected.dataDir);
    EXPECT_EQ(o.downloadDir, c.expected.downloadDir);
    EXPECT_EQ(o.noBrowser, c.expected.noBrowser);
    return;
  }
  ASSERT_TRUE(std::holds_alternative<ParseExit>(result));
  const auto& exit = std::get<ParseExit>(result);
  EXPECT_EQ(exit.status, c.exitStatus);
  EXPECT_NE(exit.text.find("Usage of nimbrel:"), std::string::npos);
  if (c.exitStatus == 2) {
    // Only the first line is compared. Without a newline find returns npos and substr yields the
    // whole text.
    EXPECT_EQ(exit.text.substr(0, exit.text.find('\n')), c.errorLine);
  } else {
    // rfind with position 0 can match only at the very start, so nothing may be printed before the
    // usage.
    EXPECT_EQ(exit.text.rfind("Usage of nimbrel:", 0), 0u);
  }
}

// One case a line.
// clang-format off
INSTANTIATE_TEST_SUITE_P(
    Table, OptionsGrammar,
    ::testing::Values(
        Case{"none", {}, -1, kDefaults},
        Case{"single dash, next argument", {"-port", "5000"}, -1, with(5000, "127.0.0.1", "", "", false)},
        Case{"double dash, equals", {"--port=5001"}, -1, with(5001, "127.0.0.1", "", "", false)},
        Case{"leading zeros are decimal", {"-port", "010"}, -1, with(10, "127.0.0.1", "", "", false)},
        Case{"plus sign", {"-port=+5002"}, -1, with(5002, "127.0.0.1", "", "", false)},
        Case{"every option", {"-host", "::1", "--data-dir", "/d", "-download-dir=/x", "-no-browser"}, -1,
             with(4215, "::1", "/d", "/x", true)},
        Case{"value may begin with a dash", {"-data-dir", "-odd"}, -1, with(4215, "127.0.0.1", "-odd", "", false)},
        Case{"empty value after equals", {"-host="}, -1, with(4215, "", "", "", false)},
        Case{"boolean =true", {"-no-browser=true"}, -1, with(4215, "127.0.0.1", "", "", true)},
        Case{"boolean =false", {"--no-browser=false"}, -1, kDefaults},
        Case{"boolean =1", {"-no-browser=1"}, -1, with(4215, "127.0.0.1", "", "", true)},
        Case{"boolean takes no next argument", {"-no-browser", "false"}, -1,
             with(4215, "127.0.0.1", "", "", true)},
        Case{"last one wins", {"-port=1", "-port=2"}, -1, with(2, "127.0.0.1", "", "", false)},
        Case{"stops at a non-option", {"-port=1", "file", "-port=2"}, -1, with(1, "127.0.0.1", "", "", false)},
        Case{"stops at a lone dash", {"-", "-port=2"}, -1, kDefaults},
        Case{"double dash ends options", {"--", "-port=2"}, -1, kDefaults},
        Case{"-h", {"-h"}, 0, kDefaults},
        Case{"-help", {"-help"}, 0, kDefaults},
        Case{"--help after options", {"-port=1", "--help"}, 0, kDefaults},
        Case{"unknown option", {"-verbose"}, 2, kDefaults, "flag provided but not defined: -verbose"},
        Case{"missing value", {"-port"}, 2, kDefaults, "flag needs an argument: -port"},
        Case{"bad number", {"-port", "abc"}, 2, kDefaults, "invalid value \"abc\" for flag -port: parse error"},
        Case{"number out of range", {"-port=99999999999999999999"}, 2, kDefaults,
             "invalid value \"99999999999999999999\" for flag -port: value out of range"},
        Case{"bad boolean", {"-no-browser=yes"}, 2, kDefaults,
             "invalid boolean value \"yes\" for -no-browser: parse error"},
        Case{"three dashes", {"---port=1"}, 2, kDefaults, "bad flag syntax: ---port=1"},
        Case{"dash equals", {"-=1"}, 2, kDefaults, "bad flag syntax: -=1"},
        Case{"hexadecimal", {"-port=0x1000"}, 2, kDefaults, "invalid value \"0x1000\" for flag -port: parse error"},
        Case{"underscores", {"-port=4_215"}, 2, kDefaults, "invalid value \"4_215\" for flag -port: parse error"},
        Case{"two signs", {"-port=+-1"}, 2, kDefaults, "invalid value \"+-1\" for flag -port: parse error"},
        Case{"blank", {"-port= 1"}, 2, kDefaults, "invalid value \" 1\" for flag -port: parse error"}),
    [](const ::testing::TestParamInfo<Case>& info) {
      std::string name;
      // GoogleTest allows only letters, digits and underscores in these names, so -help becomes
      // _help. Titles must stay distinct after this replacement. The cast matters because isalnum
      // is undefined for negative char values.
      for (char c : std::string(info.param.title)) name += std::isalnum(static_cast<unsigned char>(c)) ? c : '_';
      return name;
    });
// clang-format on

TEST(OptionsUsage, NamesEveryOptionWithItsText) {
  const std::string usage = usageText("nimbrel");
  // Each fragment is searched for on its own, so their order and spacing may change without
  // failing the test.
  for (const char* text :
       {"-port int", "本地监听端口 (default 4215)", "-host string", "监听地址（默认仅本机）",
        "-data-dir string", "数据目录（默认 ~/.local/share/Nimbrel/data）", "-download-dir string",
        "下载根目录（默认 ~/Downloads/Pixiv）", "-no-browser", "只启动服务，不打开浏览器"}) {
    EXPECT_NE(usage.find(text), std::string::npos) << text;
  }
}

}  // namespace
}  // namespace nimbrel::launcher
