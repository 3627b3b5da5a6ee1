/*
 * Holds the calling thread while its task is paused.
 */
#include "download/task_run.hpp"

#include <chrono>
#include <thread>

namespace nimbrel {

void TaskRun::wait_if_paused() const {
  while (paused() && !cancelled()) std::this_thread::sleep_for(std::chrono::milliseconds(200));
  // Cancelling ends the loop too; this throws then.
  check();
}

}  // namespace nimbrel
