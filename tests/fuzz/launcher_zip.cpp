// The launcher's two ZIP readers (libzip's on Linux, the inflate reader of the Win32 build) over
// the same bytes: either reader refuses a damaged archive with a LauncherError, and where both
// read an entry they give the same bytes, so the runtime lays out the same on either platform.
// Extraction then cleans and checks every name before anything is written; what the file system
// refuses (a file where a folder must go) is a PlatformError, which the launcher reports as well.
#include <optional>
#include <string>

#include "errors.hpp"
#include "fuzz_support.hpp"
#include "platform/platform.hpp"
#include "runtime/extract.hpp"
#include "runtime/zip_reader.hpp"

namespace {

using namespace nimbrel::launcher;

constexpr std::size_t kMaxEntries = 64;

std::optional<std::string> read_entry(ZipReader& reader, std::size_t index) {
  std::string out;
  try {
    reader.entry(index);
    reader.read(index, [&](const char* data, std::size_t n) { out.append(data, n); });
  } catch (const LauncherError&) {
    return std::nullopt;
  }
  return out;
}

std::unique_ptr<ZipReader> open_or_null(ZipOpener open, Bytes bytes) {
  try {
    return open(bytes);
  } catch (const LauncherError&) {
    return nullptr;
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using nimbrel::fuzz::check;
  const Bytes bytes(data, size);
  auto by_libzip = open_or_null(openLibzipReader, bytes);
  auto by_inflate = open_or_null(openInflateReader, bytes);
  for (ZipReader* reader : {by_libzip.get(), by_inflate.get()}) {
    if (reader == nullptr) continue;
    for (std::size_t i = 0; i < std::min(reader->count(), kMaxEntries); ++i) {
      try {
        cleanName(reader->entry(i).name);
      } catch (const LauncherError&) {
      }
    }
  }
  if (by_libzip && by_inflate && by_libzip->count() == by_inflate->count()) {
    for (std::size_t i = 0; i < std::min(by_libzip->count(), kMaxEntries); ++i) {
      const auto a = read_entry(*by_libzip, i);
      const auto b = read_entry(*by_inflate, i);
      if (a && b) check(*a == *b);
    }
  }
  const auto folder = nimbrel::fuzz::scratch_folder() / "runtime";
  for (ZipOpener open : {openLibzipReader, openInflateReader}) {
    std::filesystem::remove_all(folder);
    try {
      extractZipBytes(bytes, folder, {}, open);
    } catch (const LauncherError&) {
    } catch (const platform::PlatformError&) {
    }
  }
  return 0;
}
