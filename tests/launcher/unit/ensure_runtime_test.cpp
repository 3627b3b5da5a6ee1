// ensureRuntime: the marker rules, the full extraction and the quick refresh.
#include "runtime/ensure_runtime.hpp"

#include <gtest/gtest.h>

#include <map>

#include "errors.hpp"
#include "launcher_test_support.hpp"
#include "runtime/runtime_layout.hpp"
#include "version.hpp"
#include "zip_builder.hpp"

namespace fs = std::filesystem;

namespace nimbrel::launcher {
namespace {

using testing::readFile;
using testing::writeFile;
using testing::ZipBuilder;

// Drives ensureRuntime with an in-memory asset table and a temporary install directory, then
// judges it by the files on disk and the launcher log. The constructor stores a two-file
// application archive in assets_; a test changes that map before calling ensure(), and the lookup
// reads it at call time, so a second ensure() sees the new archive. The log tells the two paths
// apart: a full extraction writes a line, the quick refresh none.
class EnsureRuntime : public ::testing::Test {
 protected:
  EnsureRuntime() {
    ZipBuilder app;
    app.add(kServerExecutable, "server v1", {0100755, true, false}).add("web/index.html", "page");
    assets_["assets/app.zip"] = app.bytes();
  }

  AssetLookup lookup() {
    // The lambda captures this, so it must not outlive the fixture. A name absent from the map
    // gives nullopt, which is how clearing assets_ stands for a missing asset.
    return [this](const std::string& name) -> std::optional<Bytes> {
      auto found = assets_.find(name);
      if (found == assets_.end()) return std::nullopt;
      return Bytes(found->second.data(), found->second.size());
    };
  }

  fs::path dir() const { return sandbox_.installDir() / (std::string("runtime-") + kVersion); }
  void ensure() { ensureRuntime(dir(), lookup()); }

  testing::InstallSandbox sandbox_;
  std::map<std::string, std::vector<unsigned char>> assets_;
};

TEST_F(EnsureRuntime, FirstStartLaysOutEverythingAndWritesTheMarkerLast) {
  ensure();
  EXPECT_EQ(readFile(dir() / kServerExecutable), "server v1");
  EXPECT_EQ(readFile(dir() / "web/index.html"), "page");
  EXPECT_EQ(readFile(dir() / ".ready"), kVersion);
  EXPECT_EQ(testing::modeOf(dir() / ".ready") & 0777, 0644u);
  EXPECT_NE(sandbox_.log().find("解压运行环境到 " + dir().string() + "（首次启动会慢一些）"),
            std::string::npos);
}

TEST_F(EnsureRuntime, CaBundleIsCopiedWhenEmbedded) {
  const std::string pem = "-----BEGIN CERTIFICATE-----\n";
  assets_["assets/cacert.pem"] = {pem.begin(), pem.end()};
  ensure();
  EXPECT_EQ(readFile(dir() / "cacert.pem"), pem);
}

TEST_F(EnsureRuntime, ValidMarkerOnlyRefreshesTheApplication) {
  ensure();
  writeFile(dir() / "extra.txt", "kept");
  // With the page gone and a v2 archive in place, both files can only come from the second run,
  // while extra.txt shows that the folder was not emptied first.
  fs::remove(dir() / "web/index.html");
  ZipBuilder app;
  app.add(kServerExecutable, "server v2", {0100755, true, false}).add("web/index.html", "page 2");
  assets_["assets/app.zip"] = app.bytes();
  const std::string logBefore = sandbox_.log();
  ensure();
  EXPECT_EQ(readFile(dir() / kServerExecutable), "server v2");
  EXPECT_EQ(readFile(dir() / "web/index.html"), "page 2");
  EXPECT_EQ(readFile(dir() / "extra.txt"), "kept");
  EXPECT_EQ(sandbox_.log(), logBefore);  // no "解压运行环境到" line: not a full extraction
}

TEST_F(EnsureRuntime, QuickPathTouchesNothingButTheApplication) {
  const std::string pem = "pem";
  assets_["assets/cacert.pem"] = {pem.begin(), pem.end()};
  ensure();
  fs::remove(dir() / "cacert.pem");
  ensure();
  EXPECT_FALSE(fs::exists(dir() / "cacert.pem"));  // restored only by a full extraction
}

TEST_F(EnsureRuntime, MarkerWithTrailingBlanksIsValid) {
  ensure();
  // The marker must still hold these blanks afterwards: the quick path accepts it and does not
  // rewrite it.
  const std::string blanks = std::string(kVersion) + " \r\n\t";
  writeFile(dir() / ".ready", blanks);
  const std::string logBefore = sandbox_.log();
  ensure();
  EXPECT_EQ(sandbox_.log(), logBefore);
  EXPECT_EQ(readFile(dir() / ".ready"), blanks);
}

TEST_F(EnsureRuntime, MarkerOfAnotherVersionCausesAFullExtraction) {
  ensure();
  // This text begins with the right version, so a mere prefix comparison would wrongly accept it.
  writeFile(dir() / ".ready", std::string(kVersion) + ".old");
  ensure();
  EXPECT_EQ(readFile(dir() / ".ready"), kVersion);
  const std::string log = sandbox_.log();
  // find gives the first occurrence and rfind the last, so they differ only when the line is there
  // at least twice.
  EXPECT_NE(log.find("解压运行环境到"), log.rfind("解压运行环境到"));  // logged twice
}

TEST_F(EnsureRuntime, MissingServerCausesAFullExtraction) {
  ensure();
  fs::remove(dir() / kServerExecutable);
  ensure();
  EXPECT_EQ(readFile(dir() / kServerExecutable), "server v1");
  const std::string log = sandbox_.log();
  EXPECT_NE(log.find("解压运行环境到"), log.rfind("解压运行环境到"));  // logged twice
}

TEST_F(EnsureRuntime, FailedExtractionLeavesNoMarker) {
  ZipBuilder bad;
  // Entries are written in order, so ok.txt lands before ../escape is refused. The folder is then
  // half filled, and only the absent marker tells that from a finished one.
  bad.add("ok.txt", "fine").add("../escape", "x");
  assets_["assets/app.zip"] = bad.bytes();
  EXPECT_THROW(ensure(), LauncherError);
  EXPECT_TRUE(fs::exists(dir() / "ok.txt"));
  EXPECT_FALSE(fs::exists(dir() / ".ready"));
}

TEST_F(EnsureRuntime, MissingAssetIsAnError) {
  assets_.clear();
  EXPECT_THROW(ensure(), LauncherError);
  EXPECT_FALSE(fs::exists(dir() / ".ready"));
}

}  // namespace
}  // namespace nimbrel::launcher
