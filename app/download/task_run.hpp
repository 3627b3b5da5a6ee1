#pragma once
// The in-memory control record of one task that is queued, running or under control: the pause
// and cancel flags its download threads look at between files and inside every transfer.
#include <atomic>
#include <stdexcept>
#include <string>

#include "pixiv/timing.hpp"

namespace nimbrel {

// A running item stopped because its task was cancelled; never recorded as a failure.
class Cancelled : public std::runtime_error {
 public:
  Cancelled() : std::runtime_error("已取消") {}
};

class TaskRun {
 public:
  explicit TaskRun(std::string task_id) : task_id_(std::move(task_id)) {}

  const std::string& task_id() const { return task_id_; }

  bool cancelled() const { return cancel_.load(); }
  bool paused() const { return pause_.load(); }
  void set_cancel(bool on) { cancel_.store(on); }
  void set_pause(bool on) { pause_.store(on); }
  // A start or retry re-queued the task while this run was still going: the run that follows
  // owns the task's final status and its re-queued items.
  bool superseded() const { return superseded_.load(); }
  void set_superseded() { superseded_.store(true); }

  // Throws Cancelled once the cancel flag is set.
  void check() const {
    if (cancelled()) throw Cancelled();
  }
  // Waits in 0.2 s steps while paused and not cancelled, then check().
  void wait_if_paused() const;

  // The abort test handed to the pixiv client for every request and transfer of this run.
  AbortCheck abort_check() const {
    return [this] { return cancelled(); };
  }

 private:
  const std::string task_id_;
  std::atomic<bool> cancel_{false};
  std::atomic<bool> pause_{false};
  std::atomic<bool> superseded_{false};
};

}  // namespace nimbrel
