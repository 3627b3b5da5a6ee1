// setEnv and the environment handed to the server, under both platforms' rules.
#include "environment.hpp"

#include <gtest/gtest.h>

#include "launcher_test_support.hpp"

namespace nimbrel::launcher {
namespace {

using testing::TempDir;
using testing::writeFile;

// Checks setEnv on small literal lists and serverEnvironment under two hand-built rule sets, so
// the Windows table can be tested without a Windows host. The rule sets differ in all three
// values: as the tests show, these govern name matching in any case, the PATH separator and
// whether the certificate entry waits for its file. Most expectations compare whole lists, so the
// order of entries counts as well as their values.
const platform::EnvironmentRules kPosix{false, ':', true};
const platform::EnvironmentRules kWindows{true, ';', false};

TEST(SetEnv, ReplacesTheFirstMatchInPlace) {
  // Only the first HOST changes; the duplicate keeps its value and its place.
  std::vector<std::string> env{"A=1", "HOST=x", "B=2", "HOST=y"};
  setEnv(env, "HOST", "127.0.0.1", false);
  EXPECT_EQ(env, (std::vector<std::string>{"A=1", "HOST=127.0.0.1", "B=2", "HOST=y"}));
}

TEST(SetEnv, AppendsWhenMissing) {
  std::vector<std::string> env{"A=1"};
  setEnv(env, "PORT", "4215", false);
  EXPECT_EQ(env, (std::vector<std::string>{"A=1", "PORT=4215"}));
}

TEST(SetEnv, NamePrefixIsNoMatch) {
  // HOST is a prefix of HOSTNAME, so a match must reach up to the equals sign.
  std::vector<std::string> env{"HOSTNAME=box"};
  setEnv(env, "HOST", "h", false);
  EXPECT_EQ(env, (std::vector<std::string>{"HOSTNAME=box", "HOST=h"}));
}

TEST(SetEnv, WindowsRuleMatchesPathOfAnyCaseAndRenamesIt) {
  std::vector<std::string> env{"Path=C:\\Windows", "X=1"};
  // The entry keeps its position but takes the new spelling, so Path and PATH never stand side by
  // side.
  setEnv(env, "PATH", "C:\\rt\\bin;C:\\Windows", true);
  EXPECT_EQ(env, (std::vector<std::string>{"PATH=C:\\rt\\bin;C:\\Windows", "X=1"}));
}

TEST(SetEnv, PosixRuleComparesNamesExactly) {
  std::vector<std::string> env{"Path=/odd"};
  setEnv(env, "PATH", "/bin", false);
  EXPECT_EQ(env, (std::vector<std::string>{"Path=/odd", "PATH=/bin"}));
}

ServerSettings settings(const std::filesystem::path& runtime) {
  return {runtime, "/data", "/dl", "127.0.0.1", 4216};
}

TEST(ServerEnvironment, PosixTable) {
  TempDir runtime;
  // The inherited PORT=1 is overwritten at its old position, while the names not yet present are
  // appended. The temporary folder has no cacert.pem, hence no SSL_CERT_FILE.
  auto env = serverEnvironment({"PATH=/usr/bin:/bin", "HOME=/h", "PORT=1"}, settings(runtime.path()), kPosix);
  const std::string rt = runtime.path().string();
  EXPECT_EQ(env, (std::vector<std::string>{"PATH=" + rt + "/bin:/usr/bin:/bin", "HOME=/h", "PORT=4216",
                                           "DATA_DIR=/data", "DOWNLOAD_ROOT=/dl", "PIXIV_DOWNLOAD_PATH=/dl",
                                           "HOST=127.0.0.1", "DESKTOP_MODE=1"}));
}

TEST(ServerEnvironment, PosixCertificateOnlyWhenTheRuntimeHasOne) {
  TempDir runtime;
  writeFile(runtime / "cacert.pem", "pem");
  auto env = serverEnvironment({}, settings(runtime.path()), kPosix);
  EXPECT_NE(std::find(env.begin(), env.end(), "SSL_CERT_FILE=" + (runtime / "cacert.pem").string()),
            env.end());
}

TEST(ServerEnvironment, EmptyPathGivesOnlyTheRuntimeBin) {
  TempDir runtime;
  // No separator may follow the bin folder here: POSIX reads an empty PATH element as the current
  // directory. When PATH is unset it is appended last, so the second check looks at back() instead
  // of front().
  auto env = serverEnvironment({"PATH="}, settings(runtime.path()), kPosix);
  EXPECT_EQ(env.front(), "PATH=" + (runtime / "bin").string());
  auto unset = serverEnvironment({}, settings(runtime.path()), kPosix);
  EXPECT_EQ(unset.back(), "PATH=" + (runtime / "bin").string());
}

TEST(ServerEnvironment, WindowsTableHasEveryEntryInOrder) {
  // The inherited Path becomes PATH in place and therefore leads the list. SSL_CERT_FILE is
  // expected although the test puts no certificate in rt.
  auto env = serverEnvironment({"Path=C:\\Windows"}, settings("rt"), kWindows);
  std::vector<std::string> names;
  for (const auto& e : env) names.push_back(e.substr(0, e.find('=')));
  EXPECT_EQ(names, (std::vector<std::string>{"PATH", "DATA_DIR", "DOWNLOAD_ROOT", "PIXIV_DOWNLOAD_PATH",
                                             "HOST", "PORT", "DESKTOP_MODE", "SSL_CERT_FILE"}));
  EXPECT_EQ(env.front(), "PATH=rt/bin;C:\\Windows");
}

}  // namespace
}  // namespace nimbrel::launcher
