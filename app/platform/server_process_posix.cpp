#include <malloc.h>
#include <pthread.h>
#include <signal.h>

#include <csignal>

#include "platform/server_process.hpp"

namespace nimbrel {
namespace {

sigset_t stop_signals() {
  sigset_t set;
  sigemptyset(&set);
  sigaddset(&set, SIGINT);
  sigaddset(&set, SIGTERM);
  return set;
}

}  // namespace

void prepare_server_process() {
  std::signal(SIGPIPE, SIG_IGN);
  // Every request frees what it built; handing that memory back to the system after each one
  // costs more than the request itself (measured: half the throughput of the status reply).
  mallopt(M_TRIM_THRESHOLD, 16 * 1024 * 1024);
  // Large reply buffers (the history's ids of a big archive are megabytes) go to their own
  // mappings and back to the system when freed. glibc would otherwise raise this threshold after
  // the first such free and keep later ones in its heap, resident for good.
  mallopt(M_MMAP_THRESHOLD, 1024 * 1024);
  // Interruptions are taken by one thread with sigwait, so every other thread can ignore them.
  const sigset_t set = stop_signals();
  pthread_sigmask(SIG_BLOCK, &set, nullptr);
}

void wait_for_stop_request() {
  const sigset_t set = stop_signals();
  int sig = 0;
  sigwait(&set, &sig);
}

}  // namespace nimbrel
