/*
 * Lets a test drive the media steps without a real download task and inspect the outcome. A step
 * asks TestWorkJob for a destination, writes there and reports back through register_file, which
 * appends to a public list in call order. The other helpers prepare input before the step runs,
 * such as frames and small files, or turn its output into plain values that can be compared, such
 * as archive entries and sorted path lists.
 */
#pragma once
// Fixtures for the media tests: archives read back with libzip, small files, frames made by
// FFmpeg itself, and a WorkJob that places files below a temporary folder and records every
// registration.
#include <gtest/gtest.h>
#include <zip.h>

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

#include "core/files.hpp"
#include "core/json.hpp"
#include "download/task_run.hpp"
#include "download/work_job.hpp"
#include "pixiv/client.hpp"
#include "platform/process.hpp"
#include "settings/settings.hpp"

namespace nimbrel::testing {

struct ArchiveEntry {
  std::string name;
  bool stored = false;
  std::string data;
};

// Every entry of an archive in central-directory order, or an exception for an unreadable one.
inline std::vector<ArchiveEntry> read_archive_bytes(const std::string& bytes) {
  // The third argument 0 tells libzip not to free the buffer. It reads straight from `bytes`,
  // which therefore has to stay alive until the archive is closed below.
  zip_error_t error;
  zip_error_init(&error);
  zip_source_t* src = zip_source_buffer_create(bytes.data(), bytes.size(), 0, &error);
  // ZIP_CHECKCONS adds consistency checks on open, so a damaged archive ends in the exception.
  // After a successful open the archive owns `src`; after a failed one the caller still does and
  // must free it.
  zip_t* za = src ? zip_open_from_source(src, ZIP_RDONLY | ZIP_CHECKCONS, &error) : nullptr;
  if (!za) {
    if (src) zip_source_free(src);
    zip_error_fini(&error);
    throw std::runtime_error("not a zip archive");
  }
  std::vector<ArchiveEntry> entries;
  const zip_int64_t n = zip_get_num_entries(za, 0);
  for (zip_int64_t i = 0; i < n; ++i) {
    zip_stat_t st;
    zip_stat_index(za, static_cast<zip_uint64_t>(i), 0, &st);
    ArchiveEntry e{st.name, st.comp_method == ZIP_CM_STORE, std::string(st.size, '\0')};
    zip_file_t* f = zip_fopen_index(za, static_cast<zip_uint64_t>(i), 0);
    if (f) {
      zip_fread(f, e.data.data(), st.size);
      zip_fclose(f);
    }
    entries.push_back(std::move(e));
  }
  // Closes the archive without writing anything and releases the source with it.
  zip_discard(za);
  zip_error_fini(&error);
  return entries;
}

inline std::vector<ArchiveEntry> read_archive(const std::filesystem::path& path) {
  return read_archive_bytes(read_file(path));
}

inline void write_text(const std::filesystem::path& path, const std::string& data) {
  std::filesystem::create_directories(path.parent_path());
  // Binary mode keeps line ends as given. The temporary stream closes at the end of the statement,
  // so the file is complete when the function returns.
  std::ofstream(path, std::ios::binary) << data;
}

// Every path below `folder`, relative and sorted.
inline std::vector<std::string> files_below(const std::filesystem::path& folder) {
  std::vector<std::string> out;
  // With an error code, an absent folder gives an empty list instead of an exception. Folders are
  // listed too: a file a/b yields "a" and "a/b".
  std::error_code ec;
  for (auto it = std::filesystem::recursive_directory_iterator(folder, ec);
       !ec && it != std::filesystem::recursive_directory_iterator(); it.increment(ec)) {
    out.push_back(it->path().lexically_relative(folder).generic_string());
  }
  std::sort(out.begin(), out.end());
  return out;
}

// `count` JPEG frames "000000.jpg", "000001.jpg", ... of the given size, drawn by FFmpeg's test
// source (each frame differs from the one before).
inline std::vector<std::string> make_frames(const std::filesystem::path& folder, int count, int width,
                                            int height) {
  std::filesystem::create_directories(folder);
  // -start_number 0 makes the first file 000000.jpg, in step with the names built below.
  const auto r =
      run_process({"ffmpeg", "-hide_banner", "-loglevel", "error", "-y", "-f", "lavfi", "-i",
                   "testsrc=rate=10:size=" + std::to_string(width) + "x" + std::to_string(height),
                   "-frames:v", std::to_string(count), "-start_number", "0", (folder / "%06d.jpg").string()},
                  60);
  if (r.exit_code != 0) throw std::runtime_error("ffmpeg could not draw frames: " + r.err);
  std::vector<std::string> names;
  for (int i = 0; i < count; ++i) {
    char name[32];
    std::snprintf(name, sizeof name, "%06d.jpg", i);
    names.push_back(name);
  }
  return names;
}

// A PNG of 1 × 1 pixel.
inline std::string tiny_png() {
  static const unsigned char bytes[] = {
      0x89, 0x50, 0x4e, 0x47, 0x0d, 0x0a, 0x1a, 0x0a, 0x00, 0x00, 0x00, 0x0d, 0x49, 0x48,
      0x44, 0x52, 0x00, 0x00, 0x00, 0x01, 0x00, 0x00, 0x00, 0x01, 0x08, 0x06, 0x00, 0x00,
      0x00, 0x1f, 0x15, 0xc4, 0x89, 0x00, 0x00, 0x00, 0x0d, 0x49, 0x44, 0x41, 0x54, 0x78,
      0x9c, 0x63, 0xf8, 0xcf, 0xc0, 0xf0, 0x1f, 0x00, 0x05, 0x00, 0x01, 0xff, 0x89, 0x99,
      0x3d, 0x1d, 0x00, 0x00, 0x00, 0x00, 0x49, 0x45, 0x4e, 0x44, 0xae, 0x42, 0x60, 0x82};
  // The table holds zero bytes, so the length must be passed; a plain C string would end at the
  // first of them.
  return std::string(reinterpret_cast<const char*>(bytes), sizeof bytes);
}

struct Registration {
  std::filesystem::path path;
  std::int64_t size;
  bool downloaded;
};

// Places every file at <root>/<id><ext> and insists on the single-page record the media steps
// must pass.
class TestWorkJob final : public WorkJob {
 public:
  // Settings and client are kept as references and must outlive the job.
  TestWorkJob(Settings& settings, PixivClient& client, std::filesystem::path root, Json options,
              std::string referer)
      : settings_(settings),
        client_(client),
        root_(std::move(root)),
        options_(std::move(options)),
        referer_(std::move(referer)) {}

  const Json& options() const override { return options_; }
  const Settings& settings() const override { return settings_; }
  PixivClient& client() override { return client_; }
  TaskRun& run() override { return run_; }
  const std::string& referer() const override { return referer_; }

  // A record without page_count reads as 0 and fails the check. `ext` brings its own dot: id
  // 130000001 and ".zip" give 130000001.zip under the root. The checks do not stop the step, so a
  // wrong record still gets a path.
  std::filesystem::path destination(const Json& work, long long index, std::string_view ext) override {
    EXPECT_EQ(work.value("page_count", Json(0)), 1);
    EXPECT_EQ(index, 0);
    return root_ / (as_text(work["id"]) + std::string(ext));
  }
  void register_file(const std::filesystem::path& path, std::int64_t size, bool downloaded) override {
    registered.push_back({path, size, downloaded});
  }

  std::vector<Registration> registered;

 private:
  Settings& settings_;
  PixivClient& client_;
  std::filesystem::path root_;
  Json options_;
  std::string referer_;
  TaskRun run_{"task-test"};
};

}  // namespace nimbrel::testing
