// The subscription scheduler against a real store and settings in a temporary folder, a real
// download manager (not started, so the tasks it is handed stay queued) and an HTTPS server playing
// pixiv. The loop is watched through its counters and a fixed wall clock, never through timing.
#include "subscriptions/scheduler.hpp"

#include <gtest/gtest.h>

#include <mutex>
#include <set>
#include <thread>

#include "core/errors.hpp"
#include "core/logger.hpp"
#include "download/manager.hpp"
#include "pixiv/web_api.hpp"
#include "pixiv_test_support.hpp"
#include "store/store.hpp"
#include "subscriptions/author_works.hpp"
#include "wait_support.hpp"

namespace nimbrel {
namespace {

using testing::eventually;
using testing::Gate;
using testing::PixivSandbox;
using testing::TlsServer;

// Every time in these tests is this whole number of seconds plus or minus whole seconds, which a
// double holds exactly, so the times can be compared with plain equality.
constexpr double kNow = 1'700'000'000;
const std::string kUid = "7";
const std::string kListPath = "/ajax/user/7/profile/all";

// The reply shape that every fake endpoint here returns. The error flag stays false even in the
// failure tests, so there it is the HTTP status that makes a request fail.
Json envelope(const Json& body) { return {{"error", false}, {"message", ""}, {"body", body}}; }

Json summary(const std::string& id, const std::string& date) {
  return {{"id", id},        {"title", "T" + id},  {"illustType", 0}, {"userId", kUid},
          {"userName", "A"}, {"createDate", date}, {"pageCount", 1}};
}

// Member order carries the lifetimes here: the server exists before the sandbox that takes its
// origin, and the store before the manager and scheduler that hold references to it. The clock
// mutex and the time are declared after the scheduler, so the destructor has to end the scheduler
// itself before the members go.
class SchedulerTest : public ::testing::Test {
 protected:
  SchedulerTest() : sandbox_(server_.origin()) {
    // With no retries one failing reply ends a request, which keeps the hit counts exact. The 10
    // seconds are what the loop test later reads back as wait_seconds.
    sandbox_.set({{"retries", 0}, {"scheduler_scan_seconds", 10}});
    store_ = std::make_unique<Store>(sandbox_.dir() / "app.db");
    manager_ = std::make_unique<DownloadManager>(sandbox_.settings(), *store_, logger());
    // The scheduler calls this clock from its own threads while a test may be moving the time, so
    // both sides take the mutex.
    scheduler_ = std::make_unique<Scheduler>(sandbox_.settings(), *store_, *manager_, logger(), [this] {
      std::lock_guard lock(clock_mutex_);
      return now_;
    });
  }
  // The gate opens first so that a handler still held in it can leave. The explicit reset then
  // ends the scheduler while the clock mutex and the time it reads still exist; left to the
  // default order, both would be destroyed before it.
  ~SchedulerTest() override {
    gate_.open();
    scheduler_.reset();
  }

  // The author's three illustrations, newest first by date, all with summaries.
  void serve_author(bool gated = false) {
    Json all = envelope({{"illusts", {{"101", nullptr}, {"102", nullptr}, {"103", nullptr}}},
                         {"manga", Json::array()},
                         {"novels", Json::array()}});
    // The handler runs on server threads long after this function has returned, so it owns a copy
    // of the list. When gated, it holds the reply back until the test opens the gate, which
    // freezes a check in the middle of its first request.
    server_.on(kListPath, [this, all, gated](const httplib::Request&, httplib::Response& res) {
      if (gated) gate_.pass();
      res.set_content(all.dump(), "application/json");
    });
    Json works = {{"101", summary("101", "2024-01-01T00:00:00+09:00")},
                  {"102", summary("102", "2024-01-02T00:00:00+09:00")},
                  {"103", summary("103", "2024-01-03T00:00:00+09:00")}};
    server_.on("/ajax/user/7/profile/illusts", [works](const httplib::Request&, httplib::Response& res) {
      res.set_content(envelope({{"works", works}}).dump(), "application/json");
    });
  }

  // By default the subscription is enabled and was due one second ago, so the next scan picks it
  // up. The given fields replace whole top-level members: passing options drops the default
  // threads entry instead of merging with it.
  Json add(const std::string& id, Json fields = Json::object()) {
    Json sub = {{"id", id},
                {"uid", kUid},
                {"name", "Name " + id},
                {"enabled", true},
                {"interval_minutes", 30},
                {"naming_rule", "{id}"},
                {"next_check", kNow - 1},
                {"options", {{"threads", 2}}}};
    sub.update(fields);
    return store_->add_subscription(sub);
  }

  Json stored(const std::string& id) { return store_->get_subscription(id).value(); }

  // Moving the clock does not rouse the loop, so a test that wants the new time noticed calls
  // wake() afterwards.
  void set_now(double t) {
    std::lock_guard lock(clock_mutex_);
    now_ = t;
  }

  // The loop has finished scan `n` and is parked in its wait.
  bool parked_after(long long n) {
    // Both values come from one counters() call. The scan count must match exactly, so an
    // unexpected extra scan makes the wait fail instead of slipping through.
    return eventually([&] {
      auto c = scheduler_->counters();
      return c.waiting && c.scans == n;
    });
  }

  Gate gate_;  // outlives the server, whose handler threads may still be leaving it
  TlsServer server_;
  PixivSandbox sandbox_;
  std::unique_ptr<Store> store_;
  std::unique_ptr<DownloadManager> manager_;
  std::unique_ptr<Scheduler> scheduler_;
  std::mutex clock_mutex_;
  double now_ = kNow;
};

TEST_F(SchedulerTest, LoopChecksDueEnabledSubscriptionsThenWaitsUntilWoken) {
  serve_author();
  add("sdue");
  // Its time lies 100 seconds ahead and the clock stands still, so the first two scans must pass
  // it over.
  add("slater", {{"next_check", kNow + 100}});
  add("soff", {{"enabled", false}});
  scheduler_->start();

  ASSERT_TRUE(parked_after(1));
  // The wait is the configured scan interval; it is not stretched to the 100 seconds left until
  // slater is due.
  EXPECT_EQ(scheduler_->counters().wait_seconds, 10);
  Json due = stored("sdue");
  EXPECT_EQ(due["last_status"], "queued");
  EXPECT_EQ(due["new_count"], 3);
  EXPECT_EQ(due["last_check"], kNow);
  EXPECT_EQ(due["next_check"], kNow + 30 * 60);
  for (const char* untouched : {"slater", "soff"}) {
    EXPECT_TRUE(stored(untouched)["last_check"].is_null()) << untouched;
    EXPECT_EQ(stored(untouched)["last_status"], "") << untouched;
  }

  // The three new works go into a single task, its items newest first although the author's list
  // names 101 first.
  const auto tasks = store_->list_tasks();
  ASSERT_EQ(tasks.size(), 1u);
  EXPECT_EQ(tasks[0]["name"], "追更 · Name sdue");
  EXPECT_EQ(tasks[0]["source"], "subscription:sdue");
  std::vector<std::string> ids;
  for (const auto& item : store_->get_items(as_text(tasks[0]["id"]))) ids.push_back(as_text(item["work_id"]));
  EXPECT_EQ(ids, (std::vector<std::string>{"103", "102", "101"}));

  // Woken before the interval has passed: a scan, but nothing is due.
  scheduler_->wake();
  ASSERT_TRUE(parked_after(2));
  EXPECT_EQ(store_->list_tasks().size(), 1u);
  // Still one request for the list: the second scan decided from next_check alone and never asked
  // the server.
  EXPECT_EQ(server_.hits(kListPath), 1);

  // One interval later it is due again; with its works in the history there is nothing new.
  for (const char* id : {"101", "102", "103"}) store_->add_history(id, "t1", 0, "T", "", Json::array(), 1);
  // This is exactly the stored next_check, so a subscription is due at that second and not only
  // after it. By now slater is due as well (kNow + 100 has passed), but the same history leaves it
  // nothing to queue, so the task count stays at one.
  set_now(kNow + 30 * 60);
  scheduler_->wake();
  ASSERT_TRUE(parked_after(3));
  due = stored("sdue");
  EXPECT_EQ(due["last_status"], "no-new");
  EXPECT_EQ(due["new_count"], 0);
  // The next time counts from the new clock value: kNow + 1800 for this check plus 1800 for the
  // interval.
  EXPECT_EQ(due["next_check"], kNow + 60 * 60);
  EXPECT_EQ(store_->list_tasks().size(), 1u);

  scheduler_->stop();
  EXPECT_TRUE(scheduler_->wait_stopped(10));
}

TEST_F(SchedulerTest, AnErrorEndsTheScanButNeverTheLoop) {
  scheduler_->start();
  ASSERT_TRUE(parked_after(1));
  EXPECT_EQ(scheduler_->counters().scan_errors, 0);
  store_->close();
  // A closed store makes each scan fail, yet the failed scan still counts and the loop parks
  // again. The first scan was clean, so the errors trail the scans by one: scan 2 gives 1, scan 3
  // gives 2.
  for (long long scan = 2; scan <= 3; ++scan) {
    scheduler_->wake();
    ASSERT_TRUE(parked_after(scan));
    EXPECT_EQ(scheduler_->counters().scan_errors, scan - 1);
  }
  scheduler_->stop();
  EXPECT_TRUE(scheduler_->wait_stopped(10));
}

TEST_F(SchedulerTest, SettingOffStopsAutomaticChecksOnly) {
  serve_author();
  sandbox_.set({{"scheduler_enabled", false}});
  // This subscription is switched off itself as well, so the manual check below has to get past
  // both the global setting and its own flag.
  add("sone", {{"enabled", false}});
  scheduler_->start();
  ASSERT_TRUE(parked_after(1));
  EXPECT_TRUE(stored("sone")["last_check"].is_null());
  EXPECT_EQ(server_.hits(kListPath), 0);

  const Json after = scheduler_->check_now("sone");
  EXPECT_EQ(after["last_status"], "queued");
  EXPECT_EQ(after["new_count"], 3);
  // An unknown id reaches the caller of check_now as an exception, unlike in check_in_background,
  // which has no caller left to tell.
  EXPECT_THROW(scheduler_->check_now("smissing"), ValueError);
}

TEST_F(SchedulerTest, ASecondCheckOfTheSameSubscriptionReturnsAtOnce) {
  serve_author(/*gated=*/true);
  const Json sub = add("sbusy");
  // The first check blocks inside the gated reply, so it needs its own thread. Waiting for one
  // visitor at the gate proves it is under way before the second one is tried.
  std::thread first([&] { scheduler_->check(sub, true); });
  ASSERT_TRUE(gate_.wait_for_waiting(1));

  scheduler_->check(sub, true);  // would block on the gate if it ran
  // The counter covers checks that really ran, so the one turned away leaves it at 1.
  EXPECT_EQ(scheduler_->counters().checks, 1);
  gate_.open();
  first.join();
  EXPECT_EQ(server_.hits(kListPath), 1);
  EXPECT_EQ(store_->list_tasks().size(), 1u);

  // The gate remains open from here on, so this check runs through. It shows that the busy mark is
  // cleared when a check ends; otherwise the subscription could never be checked again.
  scheduler_->check(stored("sbusy"), true);
  EXPECT_EQ(scheduler_->counters().checks, 2);
  EXPECT_EQ(server_.hits(kListPath), 2);
}

TEST_F(SchedulerTest, StopCutsOffACheckWaitingOnPixivAndStoresNothingMore) {
  serve_author(/*gated=*/true);
  // Neither value is one a fresh subscription or a successful check would leave here, so finding
  // them unchanged proves that the interrupted check wrote no result.
  add("sslow", {{"new_count", 4}, {"last_status", "no-new"}});
  scheduler_->start();
  ASSERT_TRUE(gate_.wait_for_waiting(1));
  scheduler_->check_in_background("sslow");  // refused as overlapping; must not delay the stop

  // The gate is still shut, so the server has not answered. The stop can only succeed in time by
  // breaking off the open request.
  scheduler_->stop();
  EXPECT_TRUE(scheduler_->wait_stopped(10));
  const Json after = stored("sslow");
  // The check time is stored before the author's list is requested and survives the stop. The next
  // time stays at kNow - 1, so the subscription is still due and the restarted loop takes it up at
  // once.
  EXPECT_EQ(after["last_check"], kNow);
  EXPECT_EQ(after["next_check"], kNow - 1);
  EXPECT_EQ(after["last_status"], "no-new");
  EXPECT_EQ(after["new_count"], 4);
  EXPECT_TRUE(store_->list_tasks().empty());

  // Once stopped, no manual check starts; a later start scans again.
  scheduler_->check_in_background("sslow");
  EXPECT_TRUE(scheduler_->wait_stopped(1));
  gate_.open();
  scheduler_->start();
  // The counters carry on over a restart: the scan cut short was the first, this one is the
  // second.
  ASSERT_TRUE(parked_after(2));
  EXPECT_EQ(stored("sslow")["last_status"], "queued");
}

// The interval is what the subscription stores and may be unusable; the delay is the number of
// seconds until the next check that must result from it.
struct FailureCase {
  int status;
  long long interval_minutes;
  std::string message_prefix;
  double delay;
};

TEST_F(SchedulerTest, FailedAuthorListIsStoredAndDueOneIntervalLater) {
  // An interval of 0 falls back to 60 minutes, so the delay is 3600 seconds; 5 and 45 minutes are
  // taken as they are, giving 300 and 2700. The 403 has a message of its own about the login
  // cookie, while 500 and 404 share the general one.
  const FailureCase cases[] = {
      {500, 0, "获取作者作品失败：", 60 * 60},
      {404, 5, "获取作者作品失败：", 300},
      {403, 45, "需要有效的 Pixiv 登录 Cookie 才能访问该内容", 45 * 60},
  };
  int n = 0;
  for (const auto& c : cases) {
    const std::string id = "sfail" + std::to_string(n++);
    server_.sequence(kListPath, {c.status}, envelope(nullptr).dump());
    add(id, {{"interval_minutes", c.interval_minutes}, {"new_count", 6}});
    const Json after = scheduler_->check_now(id);
    EXPECT_EQ(after["last_status"], "error") << id;
    EXPECT_TRUE(as_text(after["last_error"]).starts_with(c.message_prefix)) << after["last_error"];
    EXPECT_EQ(after["next_check"], kNow + c.delay) << id;
    // A failure says nothing about new works, so the count of the last successful check stays.
    EXPECT_EQ(after["new_count"], 6) << id;
  }
  EXPECT_TRUE(store_->list_tasks().empty());
}

TEST_F(SchedulerTest, BackgroundChecksAreJoinedByWaitStopped) {
  serve_author();
  add("sbg");
  scheduler_->check_in_background("sbg");
  scheduler_->check_in_background("smissing");  // its error goes to the server log
  // The result must be in the store before the stop, because stopping would cut the check off and
  // leave the status as it was.
  ASSERT_TRUE(eventually([&] { return stored("sbg")["last_status"] == "queued"; }));
  scheduler_->stop();
  EXPECT_TRUE(scheduler_->wait_stopped(10));
}

// --- the steps of a check --------------------------------------------------------------------

TEST_F(SchedulerTest, AuthorWorksFillMissingSummariesAndDropFailedLookups) {
  // Five ids in three groups. The summaries below cover 101 and 201; 102 and 301 have to be looked
  // up one by one, and 302 has no route, so its lookup fails.
  server_.on(kListPath, [](const httplib::Request&, httplib::Response& res) {
    res.set_content(envelope({{"illusts", {{"101", nullptr}, {"102", nullptr}}},
                              {"manga", {{"201", nullptr}}},
                              {"novels", {{"301", nullptr}, {"302", nullptr}}}})
                        .dump(),
                    "application/json");
  });
  server_.on("/ajax/user/7/profile/illusts", [](const httplib::Request&, httplib::Response& res) {
    res.set_content(envelope({{"works", {{"101", summary("101", "")}, {"201", summary("201", "")}}}}).dump(),
                    "application/json");
  });
  server_.on("/ajax/illust/102", [](const httplib::Request&, httplib::Response& res) {
    res.set_content(envelope(summary("102", "")).dump(), "application/json");
  });
  server_.on("/ajax/novel/301", [](const httplib::Request&, httplib::Response& res) {
    res.set_content(envelope({{"id", "301"}, {"title", "N"}, {"content", "text"}}).dump(),
                    "application/json");
  });
  PixivClient client(client_settings(sandbox_.settings()));
  PixivApi pixiv(client);
  std::vector<std::string> ids;
  for (const auto& work : collect_author_works(pixiv, kUid, pixiv.user_all(kUid)))
    ids.push_back(as_text(work["id"]));
  // The order is illustrations, manga, novels, with the looked-up works in their own places. 302
  // is absent without an exception, and the hit count shows it was asked for and not merely
  // skipped.
  EXPECT_EQ(ids, (std::vector<std::string>{"101", "102", "201", "301"}));
  EXPECT_EQ(server_.hits("/ajax/novel/302"), 1);
}

// Work records as the pixiv layer hands them over.
Json works_dated(std::initializer_list<std::pair<const char*, const char*>> id_dates) {
  Json works = Json::array();
  for (const auto& [id, date] : id_dates) works.push_back({{"id", id}, {"type", 0}, {"create_date", date}});
  return works;
}

// The order of steps is filter, sort, cut to max_works, then drop what the history holds. With a
// window of two and 5 and 4 downloaded, nothing is left, and 3 does not move up. With downloaded
// set to skip, 5 and 4 go before the cut, so the window holds 3 and 2.
TEST(PickNewWorks, TheLimitsBoundTheWindowBeforeTheHistoryIsDropped) {
  const Json works = works_dated({{"1", "2024-01-01"},
                                  {"2", "2024-01-02"},
                                  {"3", "2024-01-03"},
                                  {"4", "2024-01-04"},
                                  {"5", "2024-01-05"}});
  struct Case {
    const char* name;
    Json filters;
    std::set<std::string> history;
    std::vector<std::string> expected;
  };
  const Case cases[] = {
      {"everything new, newest first", Json::object(), {}, {"5", "4", "3", "2", "1"}},
      {"history dropped", Json::object(), {"5", "3"}, {"4", "2", "1"}},
      {"window of two, both downloaded", {{"max_works", 2}}, {"5", "4"}, {}},
      {"window of two, one downloaded", {{"max_works", 2}}, {"5"}, {"4"}},
      {"oldest first", {{"sort", "date_asc"}, {"max_works", 2}}, {}, {"1", "2"}},
      {"downloaded ones filtered out first",
       {{"downloaded", "skip"}, {"max_works", 2}},
       {"5", "4"},
       {"3", "2"}},
      {"only downloaded leaves nothing new", {{"downloaded", "only"}}, {"2"}, {}},
  };
  for (const auto& c : cases) {
    auto picked = pick_new_works(std::vector<Json>(works.begin(), works.end()), c.filters,
                                 [&](const std::string& id) { return c.history.count(id) > 0; });
    std::vector<std::string> ids;
    for (const auto& w : picked) ids.push_back(as_text(w["id"]));
    EXPECT_EQ(ids, c.expected) << c.name;
  }
}

// A blank naming rule gives way to the global one, and skip_downloaded is forced to true even
// where the subscription says false. The overwrite and save_metadata choices are not passed on;
// comparing whole objects makes any extra key fail the test.
TEST(SubscriptionTaskOptions, CarryTheSubscriptionsChoicesAndNothingElse) {
  testing::TempDir dir;
  Settings settings(dir / "settings.json", dir / "backups");
  const Json filters = {{"max_works", 3}};
  const Json sub = {{"id", "s1"},
                    {"path", "subs/a"},
                    {"naming_rule", "  "},
                    {"options",
                     {{"ugoira_format", "gif"},
                      {"novel_format", "epub"},
                      {"make_zip", true},
                      {"write_xmp", true},
                      {"threads", 2},
                      {"skip_downloaded", false},
                      {"overwrite", true},
                      {"save_metadata", true}}}};
  const Json expected = {{"ugoira_format", "gif"}, {"novel_format", "epub"},
                         {"make_zip", true},       {"write_xmp", true},
                         {"threads", 2},           {"skip_downloaded", true},
                         {"subdir", "subs/a"},     {"naming_rule", settings.get("name_rule")},
                         {"filters", filters},     {"subscription_id", "s1"}};
  EXPECT_EQ(subscription_task_options(sub, filters, settings), expected);
}

}  // namespace
}  // namespace nimbrel
