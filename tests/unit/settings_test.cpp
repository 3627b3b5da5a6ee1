/*
 * Checks how settings are cleaned, stored and read back, and which time zone names the process
 * accepts. Single values go straight through validate_patch, while the fixture builds Settings
 * objects on a temporary folder with a clock that tests move by hand; a second object on the same
 * file often shows what really reached the disk. The tests of typed reads walk the key table
 * instead of naming keys, so they extend to keys added later. Environment variables and the local
 * zone belong to the whole process, so a guard saves them first and puts them back at the end.
 */
#include "settings/settings.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cstdlib>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <map>
#include <optional>
#include <regex>
#include <string>
#include <vector>

#include "core/files.hpp"
#include "core/text.hpp"
#include "filters/filters.hpp"
#include "settings/access_password.hpp"
#include "settings/timezone.hpp"
#include "test_support.hpp"

namespace fs = std::filesystem;

namespace nimbrel {
namespace {

using testing::TempDir;

// Restores the variables these tests touch, and the C library's idea of the local zone.
class EnvGuard {
 public:
  // Unset and empty are kept apart, because restoring an unset variable as an empty one would
  // leave the environment changed. The value is copied into a string since a later setenv may
  // invalidate the pointer from getenv.
  EnvGuard() {
    for (const char* name : kNames) {
      const char* value = std::getenv(name);
      saved_[name] = value ? std::optional<std::string>(value) : std::nullopt;
    }
  }
  // The C library keeps its own idea of the zone, so tzset has to run after TZ is back; otherwise
  // later local times would still follow the zone of this test.
  ~EnvGuard() {
    for (const auto& [name, value] : saved_) {
      if (value) {
        ::setenv(name.c_str(), value->c_str(), 1);
      } else {
        ::unsetenv(name.c_str());
      }
    }
    ::tzset();
  }

  // Public because the fixture and the proxy test also loop over it. A variable that a new test
  // changes has to be listed here, or its value leaks into the tests that follow.
  static constexpr const char* kNames[] = {"TZ",          "TZDIR",       "PIXIV_PROXY",
                                           "HTTPS_PROXY", "https_proxy", "HTTP_PROXY",
                                           "http_proxy",  "ALL_PROXY",   "all_proxy"};

 private:
  std::map<std::string, std::optional<std::string>> saved_;
};

// Binary mode keeps the bytes as given, including the invalid UTF-8 one test writes. The temporary
// stream closes at the end of the statement, so the file is complete on return.
void write_text(const fs::path& path, const std::string& content) {
  std::ofstream(path, std::ios::binary) << content;
}

// The mask removes the file type bits and leaves the permissions. If stat fails, the zeroed struct
// gives 0, which cannot pass for the expected 0600.
unsigned mode_of(const fs::path& path) {
  struct stat st {};
  ::stat(path.c_str(), &st);
  return st.st_mode & 0777;
}

// Directory iteration has no fixed order. The backup names carry date and time with fixed widths,
// so sorting by name puts them oldest first.
std::vector<fs::path> backups_in(const fs::path& folder) {
  std::vector<fs::path> out;
  for (const auto& entry : fs::directory_iterator(folder)) out.push_back(entry.path());
  std::sort(out.begin(), out.end());
  return out;
}

// The guard is the first member, so it has saved the environment before the constructor body
// clears it and restores it after the other members are gone. Settings objects live inside the
// test bodies and therefore end before the clock value they read.
class SettingsTest : public ::testing::Test {
 protected:
  SettingsTest() {
    // A fixed environment, so defaults do not depend on the machine running the tests.
    for (const char* name : EnvGuard::kNames) ::unsetenv(name);
  }

  fs::path file() const { return dir_.path() / "settings.json"; }
  fs::path backups() const { return dir_.path() / "backups"; }
  // The time is read at each call, so a test changes now_ to reach another second without
  // sleeping.
  Settings::Clock clock() {
    return [this] { return now_; };
  }

  EnvGuard env_;
  TempDir dir_;
  double now_ = 1705300000;  // 2024-01-15, in no zone near a daylight-saving change
};

// ---------------------------------------------------------------------------------------------
// Validation of single values

struct PatchCase {
  // The stored value and the error are independent. With neither, the key is ignored without a
  // word, as for a masked cookie or an unknown key.
  const char* key;
  Json input;
  std::optional<Json> stored;  // none: the key stays out of the clean values
  std::string error;           // "" : no error
};

// Numbers out of range are pulled to the nearest bound (20 threads become 8, a ugoira_crf of -3
// becomes 0), while a value of the wrong kind is refused. An unknown theme or language quietly
// becomes the default, but an unknown file format is an error.
TEST(SettingsValidation, EachKeyFollowsItsRule) {
  // Longer than the cookie limit: the rule cuts 600 characters to 500 and reports nothing, whereas
  // a naming rule that is too long is refused.
  const std::string long_cookie(600, 'c');
  // In download_root backslashes count as slashes, so the parent step is found in either spelling
  // and a lone backslash ends up empty. In a cookie the ends are trimmed and each inner line break
  // character becomes a space, so CR LF leaves two. The explicit length 4 keeps the NUL byte
  // inside the string; without it the literal would end at "/a".
  const std::vector<PatchCase> cases = {
      {"threads", 20, 8, ""},
      {"threads", " 5 ", 5, ""},
      {"ugoira_crf", -3, 0, ""},
      {"retries", "x", std::nullopt, "retries 必须是整数"},
      {"retries", 2.5, std::nullopt, "retries 必须是整数"},
      {"timeout", true, std::nullopt, "timeout 必须是整数"},
      {"rate_limit", "0.5", 0.5, ""},
      {"rate_limit", 99, 10.0, ""},
      {"rate_limit", "fast", std::nullopt, "rate_limit 必须是数字"},
      {"proxy_enabled", nullptr, true, ""},
      {"proxy_enabled", "off", false, ""},
      {"logged_in", "yes", true, ""},
      {"theme", "DARK", "dark", ""},
      {"theme", "blue", "light", ""},
      {"language", "EN-us", "en", ""},
      {"language", "fr", "zh", ""},
      {"ugoira_format", "MP4", "mp4", ""},
      {"ugoira_format", " mp4", std::nullopt, "动图格式不支持"},
      {"novel_format", "EPUB", "epub", ""},
      {"novel_format", "pdf", std::nullopt, "小说格式不支持"},
      {"date_format", "abc", std::nullopt, "日期格式至少包含 YYYY/MM/DD 之一"},
      {"date_format", "", "YYYY-MM-DD", ""},
      {"date_format", "Day", "Day", ""},
      {"download_root", "\\a\\..\\b\\", std::nullopt, "默认保存子目录无效：parent traversal not allowed"},
      {"download_root", "C:/x", std::nullopt, "默认保存子目录无效：absolute path not allowed"},
      {"download_root", "/x/y/", "x/y", ""},
      {"download_root", " // ", "", ""},
      {"download_root", "\\", "", ""},
      {"desktop_download_dir", "relative/dir", std::nullopt, "下载目录必须是绝对路径"},
      {"desktop_download_dir", std::string("/a\0b", 4), std::nullopt, "下载目录包含非法字符"},
      {"desktop_download_dir", " /home/u/dl ", "/home/u/dl", ""},
      {"desktop_download_dir", "", "", ""},
      {"name_rule", "  {id}  ", "{id}", ""},
      {"name_rule", "   ", std::nullopt, "命名规则不能为空且不能超过 500 字符"},
      {"name_rule", std::string(501, 'r'), std::nullopt, "命名规则不能为空且不能超过 500 字符"},
      {"cookie", " a=1;\r\nb=2\n", "a=1;  b=2", ""},
      {"cookie", long_cookie, std::string(500, 'c'), ""},
      {"cookie", "********", std::nullopt, ""},
      {"cookie", nullptr, "", ""},
      {"proxy_url", "  socks5://h:1  ", "socks5://h:1", ""},
      {"tags_separator", " | ", " | ", ""},
      {"tags_separator", "123456789", "12345678", ""},
      {"tag_separator_options", Json::array({"|", 1}), Json::array({"|", "1"}), ""},
      {"tag_separator_options", "|", std::nullopt, ""},
      {"user_id", 12345, "12345", ""},
      {"r18_g_folder", nullptr, "", ""},
      {"timezone", " Asia/Tokyo ", "Asia/Tokyo", ""},
      {"timezone", "Mars/Olympus", std::nullopt, "时区无效（示例：Asia/Shanghai）"},
      {"timezone", "", std::nullopt, "时区无效（示例：Asia/Shanghai）"},
      {"no_such_key", 1, std::nullopt, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.key) + " = " + c.input.dump());
    // Each case is a patch of its own, so the errors can only come from the key being tried.
    PatchResult result = validate_patch(Json{{c.key, c.input}});
    if (c.stored) {
      ASSERT_TRUE(result.values.contains(c.key));
      EXPECT_EQ(result.values[c.key], *c.stored);
    } else {
      // A refused key has to be absent from the clean values, not present as null.
      EXPECT_FALSE(result.values.contains(c.key));
    }
    EXPECT_EQ(result.errors,
              c.error.empty() ? std::vector<std::string>{} : std::vector<std::string>{c.error});
  }
}

TEST(SettingsValidation, RowRulesDropBadRowsAndCutFields) {
  // Ten rows over the limit: the list is cut to 50, again without an error.
  Json many_presets = Json::array();
  for (int i = 0; i < 60; ++i) many_presets.push_back(Json{{"rule", "{id}"}});
  // One good row sits among bad ones in each list. Rows that are not objects, lack a required
  // member or break a limit are to vanish, leaving their neighbours in place.
  Json patch = {
      {"naming_presets",
       Json::array({"text", Json{{"rule", " "}}, Json{{"name", " "}, {"note", 5}, {"rule", " a/{id} "}},
                    Json{{"rule", std::string(501, 'r')}},
                    Json{{"name", std::string(61, 'n')}, {"rule", "r"}}})},
      {"user_names", Json{{"1", 22}, {"2", std::string(101, 'u')}}},
      {"tag_aliases", Json::array({Json{{"alias", " a "}, {"tags", Json::array({"x", " ", " y ", 7})}},
                                   Json{{"alias", ""}, {"tags", Json::array({"z"})}}, Json{{"alias", "b"}},
                                   Json{{"alias", "c"}, {"tags", "not a list"}}})},
      {"match_tag_folders", Json::array({Json{{"tag", " t "}, {"folder", " f "}}, Json{{"tag", "t"}}, "x"})},
  };
  PatchResult result = validate_patch(patch);
  // Dropping a row or cutting a field is not an error; only a container of the wrong shape is
  // reported.
  EXPECT_TRUE(result.errors.empty());
  // Of five rows two survive. The blank name gets the placeholder, the number 5 becomes text and
  // the 61-character name is cut to 60; the blank rule and the one of 501 characters cost their
  // rows, because a rule is never shortened.
  EXPECT_EQ(result.values["naming_presets"],
            Json::array({Json{{"name", "未命名规则"}, {"note", "5"}, {"rule", "a/{id}"}},
                         Json{{"name", std::string(60, 'n')}, {"note", ""}, {"rule", "r"}}}));
  EXPECT_EQ(result.values["user_names"], (Json{{"1", "22"}, {"2", std::string(100, 'u')}}));
  // Blank tags go, but the others keep their spaces: " y " stays as it is, while the alias " a "
  // is trimmed. A row without tags gets an empty list; one whose tags are not a list is dropped.
  EXPECT_EQ(result.values["tag_aliases"],
            Json::array({Json{{"alias", "a"}, {"tags", Json::array({"x", " y ", "7"})}},
                         Json{{"alias", "b"}, {"tags", Json::array()}}}));
  EXPECT_EQ(result.values["match_tag_folders"], Json::array({Json{{"tag", "t"}, {"folder", "f"}}}));

  EXPECT_EQ(validate_patch(Json{{"naming_presets", many_presets}}).values["naming_presets"].size(), 50u);
}

// When the whole value has the wrong shape there are no rows to rescue, so the key is refused and
// the message names it. A patch that is not an object gets a single error without a key.
TEST(SettingsValidation, ShapeErrorsNameTheKey) {
  PatchResult result = validate_patch(Json{{"naming_presets", "x"},
                                           {"user_names", Json::array()},
                                           {"tag_aliases", Json::object()},
                                           {"match_bookmark_tag_folders", 3}});
  EXPECT_TRUE(result.values.empty());
  EXPECT_EQ(result.errors,
            (std::vector<std::string>{"naming_presets 必须是数组", "user_names 必须是对象",
                                      "tag_aliases 必须是数组", "match_bookmark_tag_folders 必须是数组"}));
  EXPECT_EQ(validate_patch(Json::array()).errors, std::vector<std::string>{"设置必须是对象"});
}

// An empty variable counts as unset and gives the built-in address; surrounding spaces are
// trimmed.
TEST(SettingsValidation, DefaultProxyComesFromPixivProxy) {
  EnvGuard env;
  ::unsetenv("PIXIV_PROXY");
  EXPECT_EQ(default_proxy(), kBuiltinProxy);
  ::setenv("PIXIV_PROXY", "", 1);
  EXPECT_EQ(default_proxy(), kBuiltinProxy);
  ::setenv("PIXIV_PROXY", " socks5://x:1 ", 1);
  EXPECT_EQ(default_proxy(), "socks5://x:1");
}

// ---------------------------------------------------------------------------------------------
// The Settings object

TEST_F(SettingsTest, FreshFileHoldsTheDefaultsInTableOrderOwnerOnly) {
  ::setenv("PIXIV_PROXY", "http://10.0.0.1:8080", 1);
  // The default proxy is taken from the environment when the file is first created, so PIXIV_PROXY
  // has to be set before this line.
  Settings settings(file(), backups(), clock());
  Json on_disk = read_json(file());
  EXPECT_EQ(on_disk, settings.all());
  std::vector<std::string> keys;
  for (const auto& [key, value] : on_disk.items()) keys.push_back(key);
  // The sizes must agree before the loop, which uses one index for both lists.
  ASSERT_EQ(keys.size(), setting_keys().size());
  for (std::size_t i = 0; i < keys.size(); ++i) EXPECT_EQ(keys[i], setting_keys()[i].name);
  EXPECT_EQ(on_disk["proxy_url"], "http://10.0.0.1:8080");
  EXPECT_EQ(on_disk["timezone"], "Asia/Shanghai");
  EXPECT_EQ(on_disk["default_filters"]["sort"], "date_desc");
  // The file will hold the account cookie, so only its owner may read or write it.
  EXPECT_EQ(mode_of(file()), 0600u);
  EXPECT_FALSE(fs::exists(backups()));  // nothing to back up before the first write

  // The public record never carries the cookie itself, only whether one is set and its masked
  // form.
  Json pub = settings.public_record();
  EXPECT_FALSE(pub.contains("cookie"));
  EXPECT_EQ(pub["proxy_default"], "http://10.0.0.1:8080");
  EXPECT_EQ(pub["cookie_set"], false);
  EXPECT_EQ(pub["cookie_masked"], "");
}

TEST_F(SettingsTest, UnreadableFileIsSetAsideAndReplacedByDefaults) {
  // Three ways to be unusable: cut-off JSON, valid JSON that is no object, and bytes that are not
  // UTF-8.
  for (const char* content : {"{", "null", "\xff\xfe{}"}) {
    SCOPED_TRACE(content);
    // The clock is fixed, so each round would produce the same name for the file set aside.
    // Without a fresh folder, the one from the round before could satisfy the check.
    fs::remove_all(dir_.path() / "x");
    fs::path path = dir_.path() / "x" / "settings.json";
    fs::create_directories(path.parent_path());
    write_text(path, content);
    Settings settings(path, backups(), clock());
    // The suffix is joined directly to the full file name, followed by the clock's seconds, giving
    // settings.json.broken-1705300000.
    fs::path broken = path;
    broken += ".broken-1705300000";
    ASSERT_TRUE(fs::exists(broken));
    EXPECT_EQ(read_file(broken), content);
    EXPECT_EQ(read_json(path), settings.all());
    EXPECT_EQ(settings.get("threads"), 3);
  }
}

TEST_F(SettingsTest, HandEditedValuesOfTheWrongKindFallBackSilently) {
  // Each bad value costs only its own key: threads, the zone and the presets return to their
  // defaults while the theme and cookie survive. The same holds inside the filters, where a single
  // type becomes a list of one and the unknown sort falls back alone.
  const std::string edited = R"({"threads": "many", "theme": "Dark", "cookie": "PHPSESSID=1", "extra": 1,
    "timezone": "Mars/Olympus", "naming_presets": "x", "download_root": "../up",
    "default_filters": {"types": "novel", "sort": "best"}})";
  write_text(file(), edited);
  Settings settings(file(), backups(), clock());
  EXPECT_EQ(settings.get("threads"), 3);
  EXPECT_EQ(settings.get("theme"), "dark");
  EXPECT_EQ(settings.get("cookie"), "PHPSESSID=1");
  EXPECT_EQ(settings.get("timezone"), "Asia/Shanghai");
  EXPECT_EQ(settings.get("naming_presets"), Json::array());
  EXPECT_EQ(settings.get("download_root"), "");
  EXPECT_EQ(settings.get("default_filters")["types"], Json::array({"novel"}));
  EXPECT_EQ(settings.get("default_filters")["sort"], "date_desc");
  // A key outside the table is not loaded, so get returns the fallback passed to it.
  EXPECT_EQ(settings.get("extra", "absent"), "absent");
  EXPECT_EQ(settings.all().size(), setting_keys().size());
  EXPECT_EQ(read_file(file()), edited);  // loading never rewrites the file
}

TEST_F(SettingsTest, UpdateSavesTheValidMembersAndReportsTheOthers) {
  Settings settings(file(), backups(), clock());
  // A value that had to be clamped still counts as valid, so 20 is stored as 8; only retries is
  // reported and keeps its default of 3.
  auto result = settings.update(Json{{"threads", 20}, {"retries", "x"}, {"theme", "DARK"}});
  EXPECT_EQ(result.errors, std::vector<std::string>{"retries 必须是整数"});
  EXPECT_EQ(result.record["threads"], 8);
  EXPECT_EQ(result.record["theme"], "dark");
  EXPECT_EQ(result.record["retries"], 3);
  Settings reloaded(file(), backups(), clock());
  EXPECT_EQ(reloaded.all(), settings.all());

  // Nothing valid: nothing written, so no backup either.
  std::string before = read_file(file());
  // An unknown key gives neither an error nor a change, so together with the refused one it leaves
  // nothing to save.
  auto nothing = settings.update(Json{{"retries", "x"}, {"unknown", 1}});
  EXPECT_EQ(nothing.errors, std::vector<std::string>{"retries 必须是整数"});
  EXPECT_EQ(read_file(file()), before);
  EXPECT_EQ(backups_in(backups()).size(), 1u);
}

TEST_F(SettingsTest, CookieIsShownMaskedAndTheMaskedFormNeverOverwritesIt) {
  Settings settings(file(), backups(), clock());
  settings.update(Json{{"cookie", "PHPSESSID=123_abcd\r\n; x=1"}});
  EXPECT_EQ(settings.get("cookie"), "PHPSESSID=123_abcd  ; x=1");
  Json pub = settings.public_record();
  EXPECT_EQ(pub["cookie_set"], true);
  // Only the last four characters are shown. The stored cookie has 25, 18 up to "abcd" and 7 after
  // it, which makes 21 stars followed by " x=1".
  EXPECT_EQ(pub["cookie_masked"], std::string(21, '*') + " x=1");

  // A front end that sends the whole form back returns the mask as the cookie. It is recognised
  // even with spaces around it and skipped, while the other members of the patch are saved.
  auto result = settings.update(Json{{"cookie", " ********** "}, {"threads", 4}});
  EXPECT_TRUE(result.errors.empty());
  EXPECT_EQ(settings.get("cookie"), "PHPSESSID=123_abcd  ; x=1");
  EXPECT_EQ(settings.get("threads"), 4);
}

TEST_F(SettingsTest, ClearingTheCookieLogsTheAccountOut) {
  Settings settings(file(), backups(), clock());
  settings.update(Json{{"cookie", "PHPSESSID=1"}});
  // A null avatar is stored as an empty string, so readers of the key find text in either case.
  settings.set_account(true, "42", "Alice", nullptr);
  EXPECT_EQ(settings.get("user_avatar"), "");
  settings.update(Json{{"theme", "dark"}});
  EXPECT_EQ(settings.get("logged_in"), true);  // other changes leave the account alone

  // Spaces alone are trimmed to an empty cookie, which counts as clearing it. The account members
  // go in the same update, in memory and in the file.
  settings.update(Json{{"cookie", "  "}});
  Json record = settings.all();
  EXPECT_EQ(record["cookie"], "");
  EXPECT_EQ(record["logged_in"], false);
  EXPECT_EQ(record["user_id"], "");
  EXPECT_EQ(record["user_name"], "");
  EXPECT_EQ(read_json(file())["user_id"], "");
}

TEST_F(SettingsTest, CopiesHandedOutDoNotReachTheRecord) {
  Settings settings(file(), backups(), clock());
  Json filters = settings.get("default_filters");
  // The list is nested in the returned value, so this would reach the record if get shared its
  // inner data.
  filters["types"].clear();
  Json all = settings.all();
  all["threads"] = 99;
  EXPECT_EQ(settings.get("default_filters")["types"].size(), 4u);
  EXPECT_EQ(settings.get("threads"), 3);
}

TEST_F(SettingsTest, UnknownZoneIsRefusedAndTheProcessZoneStays) {
  // An empty object makes the zone come from the defaults. The fixture has unset TZ, so finding it
  // set afterwards shows that loading applied the zone.
  write_text(file(), "{}");
  Settings settings(file(), backups(), clock());
  EXPECT_STREQ(std::getenv("TZ"), "Asia/Shanghai");  // the default zone, applied by load

  // Refused as a whole: the process zone and the stored one both stay, so they cannot drift apart.
  auto result = settings.update(Json{{"timezone", "Mars/Olympus"}});
  EXPECT_EQ(result.errors, std::vector<std::string>{"时区无效（示例：Asia/Shanghai）"});
  EXPECT_STREQ(std::getenv("TZ"), "Asia/Shanghai");
  EXPECT_EQ(settings.get("timezone"), "Asia/Shanghai");

  settings.update(Json{{"timezone", "Asia/Tokyo"}});
  EXPECT_STREQ(std::getenv("TZ"), "Asia/Tokyo");
  EXPECT_EQ(read_json(file())["timezone"], "Asia/Tokyo");
}

TEST_F(SettingsTest, KeepsTheFiveNewestBackupsEachHoldingThePreviousState) {
  Settings settings(file(), backups(), clock());
  // Backup names go down to the second, so the clock moves on before each write. The first backup
  // holds the default of 3 and each later one the value before its write: 3, 1, 2, 3, 4, 5, 6. The
  // five newest hold 2 to 6.
  for (int threads = 1; threads <= 7; ++threads) {
    now_ += 1;
    settings.update(Json{{"threads", threads}});
  }
  auto files = backups_in(backups());
  ASSERT_EQ(files.size(), 5u);
  const std::regex name(R"(settings-\d{8}-\d{6}\.json)");
  std::vector<int> held;
  for (const auto& path : files) {
    EXPECT_TRUE(std::regex_match(path.filename().string(), name)) << path;
    // A backup contains the cookie as well, so it needs the same permissions as the settings file.
    EXPECT_EQ(mode_of(path), 0600u) << path;
    held.push_back(read_json(path)["threads"].get<int>());
  }
  // Backups of the 3rd to 7th writes, each taken just before that write.
  EXPECT_EQ(held, (std::vector<int>{2, 3, 4, 5, 6}));
  EXPECT_EQ(mode_of(file()), 0600u);
}

TEST_F(SettingsTest, WritesWithinOneSecondShareTheBackupOfTheFirst) {
  Settings settings(file(), backups(), clock());
  settings.update(Json{{"threads", 5}});
  settings.set_account(true, "1", "a", "b");
  settings.update(Json{{"threads", 6}});
  auto files = backups_in(backups());
  ASSERT_EQ(files.size(), 1u);
  // The backup shows the state before the first of the three writes, with default threads and no
  // account. The later writes find the name taken and leave it alone, since replacing it would
  // lose the oldest state of that second.
  EXPECT_EQ(read_json(files[0])["threads"], 3);
  EXPECT_EQ(read_json(files[0])["logged_in"], false);
}

TEST_F(SettingsTest, FailedWriteLeavesTheRecordAsItWas) {
  Settings settings(file(), backups(), clock());
  settings.update(Json{{"threads", 5}});
  // A non-empty folder where the file should be: the final rename cannot replace it.
  fs::remove(file());
  // A file can be renamed over another file, but not over a folder with something in it, so the
  // write fails at its last step.
  fs::create_directories(file() / "occupied");
  EXPECT_THROW(settings.update(Json{{"threads", 6}}), std::exception);
  EXPECT_THROW(settings.set_account(true, "1"), std::exception);
  // The record in memory may change only after the file has been written. Otherwise the program
  // would run on values that are gone after a restart.
  EXPECT_EQ(settings.get("threads"), 5);
  EXPECT_EQ(settings.get("logged_in"), false);
  // The temporary file written before the rename has to be removed on failure too, or each failed
  // save would leave one behind.
  for (const auto& entry : fs::directory_iterator(dir_.path())) {
    EXPECT_FALSE(entry.path().filename().string().starts_with(".tmp-")) << entry.path();
  }
}

TEST_F(SettingsTest, ExportImportRoundTripKeepsTheLocalCookie) {
  Settings source(file(), backups(), clock());
  source.update(Json{{"cookie", "PHPSESSID=one"},
                     {"threads", 6},
                     {"theme", "dark"},
                     {"naming_presets", Json::array({Json{{"name", "n"}, {"rule", "{id}"}}})},
                     {"user_names", Json{{"7", "Seven"}}},
                     {"default_filters", Json{{"types", "manga"}, {"bookmark_min", "100"}}}});
  Json exported = source.export_settings();
  EXPECT_EQ(exported["version"], 1);
  EXPECT_TRUE(std::regex_match(exported["exported_at"].get<std::string>(),
                               std::regex(R"(\d{4}-\d{2}-\d{2} \d{2}:\d{2}:\d{2})")));
  ASSERT_FALSE(exported["settings"].contains("cookie"));

  // The reply as the front end saves it, the export record itself, and a bare record.
  const std::vector<Json> forms = {Json{{"ok", true}, {"data", exported}}, exported, exported["settings"]};
  // Each form is imported into a fresh folder with its own cookie, so a wrong result cannot be
  // hidden by an earlier import.
  for (std::size_t i = 0; i < forms.size(); ++i) {
    SCOPED_TRACE(i);
    TempDir other;
    Settings target(other.path() / "settings.json", other.path() / "backups", clock());
    target.update(Json{{"cookie", "PHPSESSID=two"}});
    auto result = target.import_settings(forms[i]);
    EXPECT_TRUE(result.errors.empty());
    Json record = target.all();
    EXPECT_EQ(record["cookie"], "PHPSESSID=two");
    // Like the cookie, the access password is this machine's own: exports leave it out.
    EXPECT_EQ(record["access_password"], "");
    // These two are absent from the export by design. Once they are removed, everything else must
    // match exactly, which also proves that importing changes no exported value.
    record.erase("cookie");
    record.erase("access_password");
    EXPECT_EQ(record, exported["settings"]);
  }

  // An array is refused before any member is looked at.
  auto refused = source.import_settings(Json::array({1}));
  EXPECT_EQ(refused.errors, std::vector<std::string>{"导入内容必须是 JSON 对象"});
}

TEST_F(SettingsTest, ProxyChoiceFollowsTheFlagsThenTheEnvironment) {
  struct Case {
    bool enabled;
    const char* url;
    bool use_env;
    std::map<std::string, std::string> env;
    std::string expected;
  };
  // An enabled, non-empty address wins over the environment. Otherwise the environment is used if
  // allowed, HTTPS_PROXY before ALL_PROXY, in either case of letters. An empty variable is passed
  // over, so all_proxy is used behind an empty HTTPS_PROXY; with neither source the result is
  // empty.
  const std::vector<Case> cases = {
      {true, "http://p:1", false, {}, "http://p:1"},
      {true, "http://p:1", true, {{"HTTPS_PROXY", "http://e:2"}}, "http://p:1"},
      {true, "", true, {{"http_proxy", " http://e:3 "}}, "http://e:3"},
      {false,
       "http://p:1",
       true,
       {{"HTTPS_PROXY", "http://a:1"}, {"ALL_PROXY", "socks5://b:1"}},
       "http://a:1"},
      {true, "", true, {{"HTTPS_PROXY", ""}, {"all_proxy", "socks5h://c:1"}}, "socks5h://c:1"},
      {true, "", false, {{"HTTPS_PROXY", "http://a:1"}}, ""},
      {false, "http://p:1", false, {{"HTTPS_PROXY", "http://a:1"}}, ""},
  };
  // Built once, before the variables are set, so the proxy variables have to be read at each
  // proxy_url() call and not kept from construction.
  Settings settings(file(), backups(), clock());
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.url) + " -> " + c.expected);
    // Clears what the previous case set, as a leftover HTTPS_PROXY would win over the next case's
    // variables. The zone variables are not touched.
    for (const char* name : EnvGuard::kNames) {
      if (std::string(name).find("PROXY") != std::string::npos ||
          std::string(name).find("proxy") != std::string::npos) {
        ::unsetenv(name);
      }
    }
    for (const auto& [name, value] : c.env) ::setenv(name.c_str(), value.c_str(), 1);
    settings.update(Json{{"proxy_enabled", c.enabled}, {"proxy_url", c.url}, {"use_env_proxy", c.use_env}});
    EXPECT_EQ(settings.proxy_url(), c.expected);
  }
}

// ---------------------------------------------------------------------------------------------
// Typed reads

// A valid value other than the key's default, in the form its rule stores. A new rule without a
// case here fails to compile (-Wswitch), so every key is covered.
Json non_default_value(const SettingKey& key) {
  const std::string name(key.name);
  switch (key.rule) {
    case SettingRule::Boolean:
      return !key.fallback.get<bool>();
    case SettingRule::Integer:
      // The upper bound, unless that is the default already, then the lower one. This differs from
      // the default as long as low is below high, which the table test checks.
      return key.fallback == key.high ? key.low : key.high;
    case SettingRule::Number:
      return static_cast<double>(key.fallback == key.high ? key.low : key.high);
    case SettingRule::Text:
      return "value of " + name;
    case SettingRule::Cookie:
      return "PHPSESSID=42_abc";
    case SettingRule::ProxyUrl:
      return "socks5://127.0.0.1:1080";
    case SettingRule::AccessPassword: {
      // The stored form; a password itself is kept only as its hash.
      static const std::string hash = hash_access_password("a long password");
      return hash;
    }
    case SettingRule::Timezone:
      return "Asia/Tokyo";
    case SettingRule::AbsoluteFolder:
      return "/srv/pixiv";
    case SettingRule::RelativeFolder:
      return "art/pixiv";
    case SettingRule::NameRule:
      return "{user_id}/{id}";
    case SettingRule::NamingPresets:
      return Json::array({Json{{"name", "short"}, {"note", "ids only"}, {"rule", "{id}"}}});
    case SettingRule::UserNames:
      return Json{{"11", "Eleven"}};
    case SettingRule::TagAliases:
      return Json::array({Json{{"alias", "cat"}, {"tags", Json::array({"猫", "ねこ"})}}});
    case SettingRule::FolderRows:
      // The key's own name serves as the folder, so the keys sharing this rule get different
      // samples and a mix-up between them shows.
      return Json::array({Json{{"tag", "風景"}, {"folder", name}}});
    case SettingRule::UgoiraFormat:
      return "mp4";
    case SettingRule::NovelFormat:
      return "epub";
    case SettingRule::DateFormat:
      return "YYYYMMDD";
    case SettingRule::TagsSeparator:
      return " | ";
    case SettingRule::SeparatorOptions:
      return Json::array({"|", "/"});
    case SettingRule::Language:
      return "en";
    case SettingRule::Theme:
      return "dark";
    case SettingRule::Filters: {
      // Starts from the full defaults and changes one member, so validation has nothing to fill in
      // and the sample comes back unchanged.
      Json filters = default_filters();
      filters["bookmark_min"] = 100;
      return filters;
    }
  }
  return nullptr;
}

// The typed read of the key's kind, or null for keys read whole (lists, maps, filters).
Json typed_read(const Settings& settings, const SettingKey& key) {
  switch (key.rule) {
    case SettingRule::Integer:
      return settings.int_setting(key.name);
    case SettingRule::Number:
      return settings.number_setting(key.name);
    case SettingRule::Boolean:
      return settings.bool_setting(key.name);
    default:
      // Decided by the stored value and not by the rule: text_setting throws for lists and maps,
      // so the kind has to be known before it is called.
      return settings.get(key.name).is_string() ? Json(settings.text_setting(key.name)) : Json();
  }
}

// Defaults enter the record when a value is missing, so they must already have the form their
// rules produce. If a rule altered one, the fresh record would differ from the same record after
// an update.
TEST(SettingsTable, EveryDefaultPassesItsOwnRuleUnchanged) {
  const Json defaults = default_settings(kBuiltinProxy, "Asia/Shanghai");
  PatchResult checked = validate_patch(defaults);
  EXPECT_TRUE(checked.errors.empty());
  EXPECT_EQ(checked.values, defaults);
  for (const auto& key : setting_keys()) {
    if (key.rule == SettingRule::Integer || key.rule == SettingRule::Number) {
      EXPECT_LT(key.low, key.high) << key.name;
    }
  }
}

TEST_F(SettingsTest, EveryKeyRoundTripsThroughTheFileAndItsTypedReadAgrees) {
  Settings settings(file(), backups(), clock());
  for (const auto& key : setting_keys()) {
    const std::string name(key.name);
    SCOPED_TRACE(name);
    const Json value = non_default_value(key);
    // Were the sample equal to the default, the reload below would pass even if nothing had been
    // saved.
    ASSERT_NE(settings.get(name), value);
    auto result = settings.update(Json{{name, value}});
    ASSERT_TRUE(result.errors.empty()) << result.errors.front();
    ASSERT_EQ(result.record[name], value);  // the rule keeps the sample as it is

    Settings reloaded(file(), backups(), clock());
    EXPECT_EQ(reloaded.get(name), value);
    const Json typed = typed_read(reloaded, key);
    if (!typed.is_null()) {
      EXPECT_EQ(typed, value);
    }
    // Moves to the next second, so that the next write does not share this one's backup name.
    now_ += 1;
  }
}

TEST_F(SettingsTest, TypedReadsStayWithinTheTableBounds) {
  Json below = Json::object();
  Json above = Json::object();
  for (const auto& key : setting_keys()) {
    const std::string name(key.name);
    if (key.rule == SettingRule::Integer) {
      // One step outside each bound: threads, with an upper bound of 8, is stored as 9 and must
      // read as 8; ugoira_crf, with a lower bound of 0, is stored as -1 and must read as 0.
      below[name] = key.low - 1;
      above[name] = key.high + 1;
    } else if (key.rule == SettingRule::Number) {
      below[name] = key.low - 0.5;
      above[name] = key.high + 0.5;
    } else if (key.rule == SettingRule::Text || key.rule == SettingRule::Cookie ||
               key.rule == SettingRule::ProxyUrl || key.rule == SettingRule::TagsSeparator) {
      // For text rules the upper bound is a length, so the sample is three characters too long and
      // must come back cut. There is no counterpart on the low side.
      above[name] = std::string(static_cast<std::size_t>(key.high) + 3, 'x');
    }
  }
  for (const bool low_side : {true, false}) {
    const Json& stored = low_side ? below : above;
    // Written straight to the file, since update() would correct the values before they were
    // stored. The bounds have to hold for files edited by hand.
    write_text(file(), stored.dump());
    Settings settings(file(), backups(), clock());
    for (const auto& [name, value] : stored.items()) {
      SCOPED_TRACE(name + " = " + value.dump().substr(0, 20));
      const SettingKey& key = setting_key(name);
      if (key.rule == SettingRule::Integer) {
        EXPECT_EQ(settings.int_setting(name), low_side ? key.low : key.high);
      } else if (key.rule == SettingRule::Number) {
        EXPECT_EQ(settings.number_setting(name), static_cast<double>(low_side ? key.low : key.high));
      } else {
        EXPECT_EQ(text::length(settings.text_setting(name)), static_cast<std::size_t>(key.high));
      }
    }
  }
}

TEST_F(SettingsTest, MissingOrGarbledValuesReadAsTheTableDefault) {
  // One unusable value per rule. Rules left out here either accept almost any text or have a
  // fallback of another kind covered by other tests.
  const std::map<SettingRule, Json> garbled = {
      {SettingRule::Boolean, nullptr},
      {SettingRule::Integer, "many"},
      {SettingRule::Number, "fast"},
      {SettingRule::Timezone, "Mars/Olympus"},
      {SettingRule::AbsoluteFolder, "relative"},
      {SettingRule::RelativeFolder, "../up"},
      {SettingRule::NameRule, "  "},
      {SettingRule::UgoiraFormat, "mkv"},
      {SettingRule::NovelFormat, "pdf"},
      {SettingRule::DateFormat, "no tokens"},
  };
  Json garbled_record = Json::object();
  for (const auto& key : setting_keys()) {
    if (auto it = garbled.find(key.rule); it != garbled.end())
      garbled_record[std::string(key.name)] = it->second;
  }
  // Guards the test itself: if the lookup by rule stopped matching, the garbled round would have
  // nothing to check and still pass.
  ASSERT_GT(garbled_record.size(), 20u);
  // The built-in proxy is right here because the fixture has unset PIXIV_PROXY, so Settings
  // computes the same defaults.
  const Json defaults = default_settings(kBuiltinProxy, "Asia/Shanghai");
  for (const Json& stored : {Json::object(), garbled_record}) {
    write_text(file(), stored.dump());
    Settings settings(file(), backups(), clock());
    for (const auto& key : setting_keys()) {
      const std::string name(key.name);
      SCOPED_TRACE(name + " stored as " + stored.value(name, Json("nothing")).dump());
      const Json typed = typed_read(settings, key);
      if (!typed.is_null()) {
        EXPECT_EQ(typed, defaults[name]);
      }
    }
  }
}

TEST_F(SettingsTest, TypedReadsRefuseUnknownKeysAndOtherKinds) {
  Settings settings(file(), backups(), clock());
  // A wrong name or kind in a typed read is a mistake in the calling code, not bad input, so it
  // throws instead of returning a default as get() can.
  EXPECT_THROW(settings.int_setting("thread"), std::logic_error);
  // The kinds are strict even between numbers: an integer read of a fractional key is refused, and
  // so is the reverse.
  EXPECT_THROW(settings.int_setting("rate_limit"), std::logic_error);
  EXPECT_THROW(settings.number_setting("threads"), std::logic_error);
  EXPECT_THROW(settings.bool_setting("theme"), std::logic_error);
  EXPECT_THROW(settings.text_setting("threads"), std::logic_error);
  EXPECT_THROW(settings.text_setting("naming_presets"), std::logic_error);
  EXPECT_THROW(setting_key("no_such_key"), std::logic_error);
}

// ---------------------------------------------------------------------------------------------
// Zone names

TEST(TimezoneTest, AcceptsOnlyNormalisedNamesOfZoneFiles) {
  EnvGuard env;
  TempDir zones;
  fs::create_directories(zones.path() / "Good");
  fs::create_directories(zones.path() / "Folder");
  // Zone files begin with the bytes "TZif". The index file in the same folder does not, so being a
  // regular file is not enough to count as a zone.
  write_text(zones.path() / "Good" / "Zone", "TZif2 rest of the zone");
  write_text(zones.path() / "zone.tab", "# index, not a zone");
  fs::create_symlink(zones.path() / "Good" / "Zone", zones.path() / "Alias");
  ::setenv("TZDIR", zones.path().c_str(), 1);

  // The last five names would all lead to the good file if simply joined or opened, yet they are
  // refused: a zone has one accepted spelling, relative and without dots, doubled or trailing
  // slashes. A link counts, because its target is a zone file.
  const std::vector<std::pair<std::string, bool>> cases = {
      {"Good/Zone", true},
      {"Alias", true},
      {"zone.tab", false},
      {"Folder", false},
      {"Missing", false},
      {"", false},
      {(zones.path() / "Good" / "Zone").string(), false},
      {"Good/../Good/Zone", false},
      {"./Good/Zone", false},
      {"Good//Zone", false},
      {"Good/Zone/", false},
  };
  for (const auto& [name, valid] : cases) EXPECT_EQ(is_valid_zone(name), valid) << name;
}

TEST(TimezoneTest, ApplyingAZoneChangesLocalTimeOnlyForKnownZones) {
  EnvGuard env;
  ::unsetenv("TZDIR");
  // Uses the zone files installed on the system, since TZDIR is unset, so the test needs them to
  // be present.
  ASSERT_TRUE(apply_timezone("Asia/Tokyo"));
  EXPECT_STREQ(std::getenv("TZ"), "Asia/Tokyo");
  std::time_t epoch = 0;
  std::tm local{};
  localtime_r(&epoch, &local);
  // Time 0 is midnight UTC on 1 January 1970 and Tokyo is nine hours ahead, so the local hour is 9
  // only if the new zone has really taken effect.
  EXPECT_EQ(local.tm_hour, 9);

  EXPECT_FALSE(apply_timezone("Mars/Olympus"));
  EXPECT_STREQ(std::getenv("TZ"), "Asia/Tokyo");
}

}  // namespace
}  // namespace nimbrel
