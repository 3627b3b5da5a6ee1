// What writing XMP adds to one downloaded image, for bench/xmp_cost.sh.
//
//   nimbrel-bench-xmp ROUNDS FOLDER IMAGE...
//
// For each image (JPEG, PNG or WebP) and ROUNDS times: the steps the download adds when the option
// is on, exactly as it runs them (download/xmp_files.cpp): read the downloaded ".part-" file,
// embed_xmp, and write the result to its name in FOLDER through a flushed temporary file and a
// rename. Beside them, for scale, the write a plain download already makes: the same bytes
// written the same way without the packet. Prints one line per image with the medians in
// milliseconds: file=… bytes=… embed_ms=… added_ms=… (read + embed + write) plain_write_ms=…
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <exception>
#include <filesystem>
#include <string>
#include <vector>

#include "core/files.hpp"
#include "download/xmp_metadata.hpp"

namespace {

double median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  const std::size_t n = v.size();
  return n % 2 ? v[n / 2] : (v[n / 2 - 1] + v[n / 2]) / 2;
}

double ms_since(std::chrono::steady_clock::time_point start) {
  return std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start).count();
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 4) {
    std::fprintf(stderr, "usage: %s ROUNDS FOLDER IMAGE...\n", argv[0]);
    return 2;
  }
  const long rounds = std::strtol(argv[1], nullptr, 10);
  if (rounds < 1 || rounds > 1000) {
    std::fprintf(stderr, "ROUNDS must be 1..1000\n");
    return 2;
  }
  const std::filesystem::path folder = argv[2];
  using namespace nimbrel;
  const Json work = {{"id", "110000001"},
                     {"title", "夏の海"},
                     {"user_id", "20001"},
                     {"user_name", "山田花子"},
                     {"create_date", "2023-01-01T12:00:00+09:00"},
                     {"tags", {"風景", "海", "夏", "オリジナル"}},
                     {"tags_translated", {"风景", "海", "夏天", "原创"}}};
  const XmpFields fields = xmp_fields(work, "https://www.pixiv.net/artworks/110000001", 0);
  try {
    for (int i = 3; i < argc; ++i) {
      const std::filesystem::path image = argv[i];
      const std::filesystem::path out = folder / ("out" + image.extension().string());
      std::vector<double> embed_ms, added_ms, plain_ms;
      std::size_t bytes = 0;
      for (long r = 0; r < rounds; ++r) {
        auto start = std::chrono::steady_clock::now();
        const std::string original = read_file(image);
        const auto embed_start = std::chrono::steady_clock::now();
        const std::string with = embed_xmp(original, fields);
        embed_ms.push_back(ms_since(embed_start));
        atomic_write_bytes(out, with, FileAccess::Shared);
        added_ms.push_back(ms_since(start));
        bytes = original.size();

        start = std::chrono::steady_clock::now();
        atomic_write_bytes(out, original, FileAccess::Shared);
        plain_ms.push_back(ms_since(start));
      }
      std::printf("file=%s bytes=%zu embed_ms=%.2f added_ms=%.2f plain_write_ms=%.2f\n",
                  image.filename().c_str(), bytes, median(embed_ms), median(added_ms), median(plain_ms));
    }
  } catch (const std::exception& e) {
    std::fprintf(stderr, "%s\n", e.what());
    return 1;
  }
  return 0;
}
