// Renders per second of Naming::render on one thread, for bench/naming_rate.sh.
//
//   nimbrel-bench-naming RENDERS RULE
//
// Reads the server's configuration from the environment (DATA_DIR), makes a Settings there with
// the defaults, and renders RULE against the built-in sample work (a three-page illustration with
// a Japanese title and author name) as a download does: each call with the next page index,
// the extension ".jpg" and a task date. After 1,000 untimed renders it times RENDERS renders and
// prints one line: renders=N seconds=S rate=R cpu_seconds=C cpu_rate=Q bytes=B path=<the last path>.
// `rate` uses the wall clock; `cpu_rate` the thread's CPU time, which on a shared machine is the
// closer estimate of what one core of its own would do.
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <exception>
#include <string>

#include "core/config.hpp"
#include "naming/naming.hpp"
#include "settings/settings.hpp"

int main(int argc, char** argv) {
  if (argc < 3) {
    std::fprintf(stderr, "usage: %s RENDERS RULE\n", argv[0]);
    return 2;
  }
  const long renders = std::strtol(argv[1], nullptr, 10);
  const std::string rule = argv[2];
  if (renders < 1 || renders > 100000000) {
    std::fprintf(stderr, "RENDERS must be 1..100000000\n");
    return 2;
  }
  try {
    using namespace nimbrel;
    init_config(Config::from_environment());
    ensure_dirs();
    Settings settings;
    const Naming naming(settings);
    const Json& work = Naming::sample_work();
    const std::string ext = ".jpg";
    const std::string task_date = "2026-12-15T14:00:00";
    std::string path;
    std::size_t total_bytes = 0;  // keeps the renders from being optimised away
    for (long i = 0; i < 1000; ++i) total_bytes += naming.render(rule, work, i % 3, ext, task_date).size();

    auto cpu_now = [] {
      timespec ts{};
      clock_gettime(CLOCK_THREAD_CPUTIME_ID, &ts);
      return static_cast<double>(ts.tv_sec) + static_cast<double>(ts.tv_nsec) / 1e9;
    };
    const double cpu_start = cpu_now();
    const auto start = std::chrono::steady_clock::now();
    for (long i = 0; i < renders; ++i) {
      path = naming.render(rule, work, i % 3, ext, task_date);
      total_bytes += path.size();
    }
    const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    const double cpu_seconds = cpu_now() - cpu_start;
    std::printf("renders=%ld seconds=%.3f rate=%.0f cpu_seconds=%.3f cpu_rate=%.0f bytes=%zu path=%s\n",
                renders, seconds, static_cast<double>(renders) / seconds, cpu_seconds,
                static_cast<double>(renders) / cpu_seconds, total_bytes, path.c_str());
    return 0;
  } catch (const std::exception& e) {
    std::fprintf(stderr, "naming_bench: %s\n", e.what());
    return 1;
  }
}
