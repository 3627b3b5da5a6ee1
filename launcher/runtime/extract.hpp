#pragma once
// Laying out a ZIP archive (extractZipBytes and extractZipAsset). Every entry is checked
// before it is written, so that no entry lands outside the destination: names are cleaned
// lexically, "非法压缩包路径: %s" refuses empty, absolute and climbing names, "压缩包路径逃逸: %s"
// any target outside the folder. Folder and symbolic-link entries are skipped. Files are written
// through a temporary file and a rename (an identical file is left alone), mode 0755 for ".exe"
// names and Unix executables, else 0644.
#include <filesystem>
#include <functional>
#include <string>

#include "runtime/assets.hpp"
#include "runtime/zip_reader.hpp"

namespace nimbrel::launcher {

struct FilterResult {
  std::string name;  // the name to write the entry under
  bool write = false;
};
using EntryFilter = std::function<FilterResult(const std::string& name)>;

// Names under "tzdata/" unchanged; everything else skipped.
FilterResult zoneFilter(const std::string& name);
// The entry whose last element is "ffmpeg.exe" (any case) as "bin/ffmpeg.exe"; everything else
// skipped.
FilterResult ffmpegFilter(const std::string& name);

// Go's path.Clean on "/"-separated names.
std::string cleanName(const std::string& name);

void extractZipBytes(Bytes archive, const std::filesystem::path& dir, const EntryFilter& filter = {},
                     ZipOpener open = openZip);
// Throws when the asset does not exist.
void extractZipAsset(const AssetLookup& assets, const std::string& name, const std::filesystem::path& dir,
                     const EntryFilter& filter = {});

}  // namespace nimbrel::launcher
