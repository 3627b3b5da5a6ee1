// Requests per second of PixivClient::get_json, for bench/get_json_rate.sh.
//
//   nimbrel-bench-get-json REQUESTS [THREADS] [PATH]
//
// Reads the server's own configuration from the environment (DATA_DIR, PIXIV_ORIGIN,
// SSL_CERT_FILE, ...), makes a Settings in DATA_DIR with the proxy off, rate_limit 0 and
// retries 0, and a PixivClient over it. After 5 untimed calls it times REQUESTS calls of
//   get_json(PATH, {{"lang", "zh"}})          (PATH defaults to /ajax/illust/110000002)
// shared out among THREADS threads (default 1; each call in a thread follows the previous one),
// and prints one line: requests=N threads=T seconds=S rps=R failures=F.
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <exception>
#include <string>
#include <thread>
#include <vector>

#include "core/config.hpp"
#include "pixiv/client.hpp"
#include "settings/client_settings_source.hpp"
#include "settings/settings.hpp"

int main(int argc, char** argv) {
  if (argc < 2) {
    std::fprintf(stderr, "usage: %s REQUESTS [THREADS] [PATH]\n", argv[0]);
    return 2;
  }
  const long requests = std::strtol(argv[1], nullptr, 10);
  const long threads = argc > 2 ? std::strtol(argv[2], nullptr, 10) : 1;
  const std::string path = argc > 3 ? argv[3] : "/ajax/illust/110000002";
  if (requests < 1 || requests > 1000000 || threads < 1 || threads > 64) {
    std::fprintf(stderr, "REQUESTS must be 1..1000000 and THREADS 1..64\n");
    return 2;
  }
  try {
    using namespace nimbrel;
    init_config(Config::from_environment());
    ensure_dirs();
    Settings settings;
    auto result = settings.update({{"proxy_enabled", false}, {"rate_limit", 0}, {"retries", 0}});
    if (!result.errors.empty()) {
      std::fprintf(stderr, "settings refused: %s\n", result.errors.front().c_str());
      return 1;
    }
    PixivClient client(client_settings(settings));
    const Json params = {{"lang", "zh"}};
    for (int i = 0; i < 5; ++i) (void)client.get_json(path, params);

    std::atomic<long> next{0};
    std::atomic<long> failures{0};
    std::string first_error;
    std::atomic<bool> error_noted{false};
    auto worker = [&] {
      while (next.fetch_add(1) < requests) {
        try {
          Json reply = client.get_json(path, params);
          if (!reply.is_object() || !reply.contains("body")) failures.fetch_add(1);
        } catch (const std::exception& e) {
          if (!error_noted.exchange(true)) first_error = e.what();
          failures.fetch_add(1);
        }
      }
    };
    const auto start = std::chrono::steady_clock::now();
    std::vector<std::thread> pool;
    for (long t = 1; t < threads; ++t) pool.emplace_back(worker);
    worker();
    for (auto& t : pool) t.join();
    const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    std::printf("requests=%ld threads=%ld seconds=%.3f rps=%.1f failures=%ld\n", requests, threads, seconds,
                static_cast<double>(requests) / seconds, failures.load());
    if (failures.load() != 0) std::fprintf(stderr, "first failure: %s\n", first_error.c_str());
    return failures.load() == 0 ? 0 : 1;
  } catch (const std::exception& e) {
    std::fprintf(stderr, "get_json_bench: %s\n", e.what());
    return 1;
  }
}
