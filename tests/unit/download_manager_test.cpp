// The task lifecycle against a real store, real files and an HTTPS server whose image replies a
// test can hold back, so that pause, cancel and re-queue land at known points of a run.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <mutex>
#include <set>
#include <thread>

#include "core/config.hpp"
#include "core/logger.hpp"
#include "download/manager.hpp"
#include "pixiv_test_support.hpp"
#include "store/store.hpp"
#include "wait_support.hpp"

namespace fs = std::filesystem;

namespace nimbrel {
namespace {

using testing::eventually;
using testing::Gate;
using testing::PixivSandbox;
using testing::TempDir;
using testing::TlsServer;

// Gives each test its own server, settings, download root, store and running manager. Member order
// matters: the sandbox needs the server's origin, and the manager, which works on the store by
// reference, is declared last so that it is destroyed first.
class DownloadManagerTest : public ::testing::Test {
 protected:
  DownloadManagerTest() : sandbox_(server_.origin()) {
    set_download_root(root_.path());
    // No retries, so a failing lookup settles quickly. One thread makes items run one after the
    // other, which the tests rely on when they hold the first item; those that need overlap pass
    // their own threads option.
    sandbox_.set({{"retries", 0}, {"threads", 1}});
    store_ = std::make_unique<Store>(sandbox_.dir() / "app.db");
    manager_ = std::make_unique<DownloadManager>(sandbox_.settings(), *store_, logger());
    manager_->start();
  }
  ~DownloadManagerTest() override {
    manager_->stop();
    // stop() alone does not wait for the work to end, so the destructor waits here before the
    // members go away.
    manager_->wait_stopped(20);
  }

  // An illustration of `pages` pages; page images pass `gate` when one is given.
  void serve_work(const std::string& id, int pages, Gate* gate = nullptr) {
    Json detail = {{"error", false},
                   {"body",
                    {{"illustId", id},
                     {"illustTitle", "T" + id},
                     {"illustType", 0},
                     {"userId", "7"},
                     {"userName", "A"},
                     {"pageCount", pages},
                     {"createDate", "2024-03-05T12:34:56+09:00"}}}};
    // The handlers copy the JSON, because they run on server threads after this function has
    // returned. The gate is kept as a pointer, so it must outlive the requests it holds.
    server_.on("/ajax/illust/" + id, [detail](const httplib::Request&, httplib::Response& res) {
      res.set_content(detail.dump(), "application/json");
    });
    Json list = Json::array();
    for (int i = 0; i < pages; ++i) {
      const std::string path = "/img/" + id + "_p" + std::to_string(i) + ".jpg";
      list.push_back({{"urls", {{"original", server_.origin() + path}}}, {"width", 10}, {"height", 10}});
      server_.on(path, [gate, path](const httplib::Request&, httplib::Response& res) {
        // Waiting comes before any content is set, so a held request has delivered no image bytes
        // yet.
        if (gate) gate->pass();
        res.set_content("image bytes of " + path, "image/jpeg");
      });
    }
    server_.on("/ajax/illust/" + id + "/pages", [list](const httplib::Request&, httplib::Response& res) {
      res.set_content(Json({{"error", false}, {"body", list}}).dump(), "application/json");
    });
  }

  // Creates a manual task from bare ids. The defaults apply only where the test gave no value:
  // naming by "{id}" makes file names predictable, such as 101.jpg for a single page and
  // 201_p0.jpg for the first of several.
  Json create(const std::vector<std::string>& ids, Json options = Json::object()) {
    Json works = Json::array();
    for (const auto& id : ids) works.push_back({{"id", id}, {"type", 0}, {"title", "T" + id}});
    if (!options.contains("naming_rule")) options["naming_rule"] = "{id}";
    if (!options.contains("skip_downloaded")) options["skip_downloaded"] = false;
    return manager_->create_task("t", "manual", works, options);
  }

  std::string status(const std::string& task_id) const { return store_->get_task(task_id)->at("status"); }
  std::string item_status(const std::string& task_id, const std::string& work_id) const {
    return store_->get_item(task_id, work_id)->at("status");
  }
  // True for the four final states. Paused is not among them, so waiting on this for a paused task
  // would time out.
  bool ended(const std::string& task_id) const {
    const auto s = status(task_id);
    return s == "completed" || s == "partial" || s == "failed" || s == "cancelled";
  }
  // Counts log messages by how they begin. The start message is written once per run, so its count
  // tells a continued run from a second one.
  int log_count(const std::string& prefix) const {
    int n = 0;
    for (const auto& entry : store_->recent_logs(2000)) {
      if (entry["message"].get<std::string>().starts_with(prefix)) ++n;
    }
    return n;
  }

  TlsServer server_;
  PixivSandbox sandbox_;
  TempDir root_;
  std::unique_ptr<Store> store_;
  std::unique_ptr<DownloadManager> manager_;
};

TEST_F(DownloadManagerTest, TasksRunOneAfterTheOtherInQueueOrder) {
  Gate gate;
  serve_work("101", 1, &gate);
  serve_work("102", 1);
  const std::string first = create({"101"})["id"];
  const std::string second = create({"102"})["id"];
  // Once the image request is held, the first task is certainly in progress, and the two status
  // checks cannot race with its end.
  ASSERT_TRUE(gate.wait_for_waiting(1));
  EXPECT_EQ(status(first), "running");
  EXPECT_EQ(status(second), "queued");
  gate.open();
  // Waiting for the second task is enough, since it cannot start before the first has ended.
  ASSERT_TRUE(eventually([&] { return ended(second); }));
  EXPECT_EQ(status(first), "completed");
  EXPECT_EQ(status(second), "completed");
  EXPECT_TRUE(fs::exists(root_ / "101.jpg"));
  EXPECT_TRUE(fs::exists(root_ / "102.jpg"));
  const auto task = *store_->get_task(second);
  EXPECT_EQ(task["success"], 1);
  EXPECT_EQ(task["total"], 1);
}

TEST_F(DownloadManagerTest, PauseTakesEffectBetweenFilesAndResumeContinues) {
  Gate gate;
  serve_work("201", 3, &gate);
  const std::string id = create({"201"})["id"];
  ASSERT_TRUE(gate.wait_for_waiting(1));
  ASSERT_TRUE(manager_->pause(id));
  EXPECT_EQ(status(id), "paused");
  gate.open();  // the file in progress completes
  ASSERT_TRUE(eventually([&] { return fs::exists(root_ / "201_p0.jpg"); }));
  // Something that must not happen cannot be waited for, so a wrong fetch of the next page gets
  // 600 ms to show itself.
  std::this_thread::sleep_for(std::chrono::milliseconds(600));
  EXPECT_EQ(server_.hits("/img/201_p1.jpg"), 0) << "a paused task fetched its next file";
  EXPECT_EQ(status(id), "paused");

  ASSERT_TRUE(manager_->resume(id));
  EXPECT_EQ(status(id), "running");
  ASSERT_TRUE(eventually([&] { return ended(id); }));
  EXPECT_EQ(status(id), "completed");
  EXPECT_EQ(log_count("开始任务："), 1) << "the resumed task entered the queue a second time";
  // Pages are numbered from 0, so p2 is the last of three; one hit means that the resumed run
  // reached it without fetching it twice.
  EXPECT_EQ(server_.hits("/img/201_p2.jpg"), 1);
}

TEST_F(DownloadManagerTest, PausedWaitingTaskLeavesTheQueueAndComesBackAtItsEnd) {
  Gate gate;
  serve_work("301", 1, &gate);
  serve_work("302", 1);
  serve_work("303", 1);
  const std::string running = create({"301"})["id"];
  const std::string waiting = create({"302"})["id"];
  const std::string last = create({"303"})["id"];
  ASSERT_TRUE(gate.wait_for_waiting(1));
  // The task is still queued behind the held one, so pausing has to take it out of the queue and
  // not stop a transfer.
  manager_->pause(waiting);
  gate.open();
  // 303 was queued after 302, so its end shows that the worker passed over the paused task.
  ASSERT_TRUE(eventually([&] { return ended(last); }));
  EXPECT_EQ(status(waiting), "paused");
  EXPECT_EQ(server_.hits("/img/302_p0.jpg"), 0);
  ASSERT_TRUE(manager_->resume(waiting));
  ASSERT_TRUE(eventually([&] { return ended(waiting); }));
  EXPECT_EQ(status(waiting), "completed");
  EXPECT_EQ(status(running), "completed");
}

TEST_F(DownloadManagerTest, CancelMidRunEndsItemsCancelledNeverFailed) {
  Gate gate;
  serve_work("401", 2, &gate);
  serve_work("402", 1);
  serve_work("403", 1);
  const std::string id = create({"401", "402", "403"})["id"];
  ASSERT_TRUE(gate.wait_for_waiting(1));
  manager_->cancel(id);
  // The gate is still shut here, so the task must end by breaking off the held transfer, not by
  // receiving its reply.
  ASSERT_TRUE(eventually([&] { return ended(id) && !store_->get_task(id)->at("finished_at").is_null(); }));
  std::this_thread::sleep_for(std::chrono::milliseconds(500));  // let the cut-off item unwind
  // Opened only now, to let the server's handler go; the image can no longer turn the item into a
  // success.
  gate.open();
  EXPECT_EQ(status(id), "cancelled");
  for (const char* work : {"401", "402", "403"}) EXPECT_EQ(item_status(id, work), "cancelled") << work;
  EXPECT_EQ(store_->item_counts(id)["failed"], 0);
  // 402 was waiting behind 401 on the single thread, so its details must never have been asked
  // for.
  EXPECT_EQ(server_.hits("/ajax/illust/402"), 0);
  // The cut-off transfer left nothing behind.
  for (const auto& e : fs::recursive_directory_iterator(root_.path())) ADD_FAILURE() << e.path();
}

TEST_F(DownloadManagerTest, FinalStatusFollowsTheItemCounts) {
  serve_work("501", 1);  // 502 is unknown to the server: its lookup fails
  struct Case {
    std::vector<std::string> works;
    const char* status;
    int success, failed;
  } cases[] = {
      {{"501", "502"}, "partial", 1, 1},
      {{"502"}, "failed", 0, 1},
  };
  // The order of the cases matters: the first one downloads 501, and the tasks after the loop
  // depend on that file being there.
  for (const auto& c : cases) {
    const std::string id = create(c.works)["id"];
    ASSERT_TRUE(eventually([&] { return ended(id); }));
    const auto task = *store_->get_task(id);
    EXPECT_EQ(task["status"], c.status);
    EXPECT_EQ(task["success"], c.success);
    EXPECT_EQ(task["failed"], c.failed);
  }
  // Every file already there: skipped, and a task of skipped items is completed.
  const std::string again = create({"501"})["id"];
  ASSERT_TRUE(eventually([&] { return ended(again); }));
  EXPECT_EQ(status(again), "completed");
  EXPECT_EQ(item_status(again, "501"), "skipped");
  // A skipped and a failed item: failed.
  const std::string mixed = create({"501", "502"})["id"];
  ASSERT_TRUE(eventually([&] { return ended(mixed); }));
  EXPECT_EQ(status(mixed), "failed");
  const auto failed_item = *store_->get_item(mixed, "502");
  EXPECT_NE(failed_item["error"].get<std::string>().find("作品不可见："), std::string::npos) << failed_item;
}

TEST_F(DownloadManagerTest, RetryWhileTheRunIsStillGoingRunsTheRetriedItemsAfterwards) {
  Gate gate;
  serve_work("602", 1, &gate);
  // 601 fails first; 602 holds the run open while the retry arrives.
  const std::string id = create({"601", "602"}, {{"threads", 2}})["id"];
  ASSERT_TRUE(gate.wait_for_waiting(1));
  ASSERT_TRUE(eventually([&] { return item_status(id, "601") == "failed"; }));
  // Only now does the server know 601, so the retry can succeed where the first attempt failed.
  serve_work("601", 1);
  manager_->retry_failed(id);
  // The task reports queued although its first run is still held at the gate; the retry must wait
  // for that run to end.
  EXPECT_EQ(status(id), "queued");
  gate.open();
  ASSERT_TRUE(eventually([&] { return ended(id); }));
  EXPECT_EQ(status(id), "completed");
  EXPECT_EQ(item_status(id, "601"), "success");
  EXPECT_EQ(item_status(id, "602"), "success");
  // One start for the original run and one for the retry.
  EXPECT_EQ(log_count("开始任务："), 2);
}

TEST_F(DownloadManagerTest, StartRightAfterCancelRunsTheTaskAgainWhateverTheOrder) {
  // The rounds vary the time between cancel and start: round 0 starts at once, round 1 after 300
  // ms, and round 2 after the task has ended. Starting must work whether or not the cancelled run
  // has finished unwinding.
  for (int round = 0; round < 3; ++round) {
    Gate gate;
    // The round is part of the id, 7001 and 7002 in round 0 and 7011 and 7012 in round 1, so files
    // of an earlier round cannot turn items into skipped ones.
    const std::string w1 = "70" + std::to_string(round) + "1", w2 = "70" + std::to_string(round) + "2";
    serve_work(w1, 2, &gate);
    serve_work(w2, 1);
    const std::string id = create({w1, w2})["id"];
    ASSERT_TRUE(gate.wait_for_waiting(1));
    manager_->cancel(id);
    if (round == 1) std::this_thread::sleep_for(std::chrono::milliseconds(300));
    if (round == 2) {
      ASSERT_TRUE(eventually([&] { return server_.hits("/ajax/illust/" + w2) == 0 && ended(id); }));
    }
    gate.open();
    ASSERT_TRUE(manager_->start_task(id));
    // Waits for "completed" and not for ended(), which would already be satisfied by the earlier
    // cancellation.
    ASSERT_TRUE(eventually([&] { return status(id) == "completed"; })) << status(id);
    EXPECT_EQ(item_status(id, w1), "success");
    EXPECT_EQ(item_status(id, w2), "success");
    EXPECT_TRUE(fs::exists(root_ / (w1 + "_p1.jpg")));
  }
}

TEST_F(DownloadManagerTest, CancelledBeforeItStartedThenStartedRunsNormally) {
  Gate gate;
  serve_work("801", 1, &gate);
  serve_work("802", 1);
  // Occupies the worker at the gate, so that the next task is still queued when it is cancelled.
  create({"801"});
  const std::string id = create({"802"})["id"];
  ASSERT_TRUE(gate.wait_for_waiting(1));
  manager_->cancel(id);
  // Checked without waiting: cancelling a queued task settles its items before cancel returns.
  EXPECT_EQ(item_status(id, "802"), "cancelled");
  ASSERT_TRUE(manager_->start_task(id));
  gate.open();
  ASSERT_TRUE(eventually([&] { return ended(id); }));
  EXPECT_EQ(status(id), "completed");
}

TEST_F(DownloadManagerTest, ThreadsOptionAboveSixRunsSixAtOnce) {
  Gate gate;
  std::vector<std::string> ids;
  for (int i = 0; i < 8; ++i) {
    ids.push_back("90" + std::to_string(i));
    serve_work(ids.back(), 1, &gate);
  }
  const std::string id = create(ids, {{"threads", 8}})["id"];
  // Six requests must be inside together; the pause that follows gives a seventh the chance to
  // arrive and raise the peak.
  ASSERT_TRUE(gate.wait_for_waiting(6));
  std::this_thread::sleep_for(std::chrono::milliseconds(300));
  gate.open();
  ASSERT_TRUE(eventually([&] { return ended(id); }));
  EXPECT_EQ(gate.peak(), 6);
  EXPECT_EQ(status(id), "completed");
}

TEST_F(DownloadManagerTest, ControlOperationsOnUnknownOrIdleTasks) {
  EXPECT_FALSE(manager_->start_task("t-none"));
  serve_work("1001", 1);
  const std::string id = create({"1001"})["id"];
  ASSERT_TRUE(eventually([&] { return ended(id); }));
  // Resume applies only to a paused run, so on a finished task it returns false and leaves the
  // status alone.
  EXPECT_FALSE(manager_->resume(id)) << "resume without a run record";
  EXPECT_EQ(status(id), "completed");
  EXPECT_FALSE(manager_->start_task(id)) << "a completed task does not start again";
  // A task without works is refused with an exception, not stored as an empty one.
  EXPECT_THROW(manager_->create_task("x", "manual", Json::array(), Json::object()), std::exception);
  const std::string tid = new_task_id();
  EXPECT_EQ(tid.size(), 20u);
  EXPECT_EQ(tid[0], 't');
}

}  // namespace
}  // namespace nimbrel
