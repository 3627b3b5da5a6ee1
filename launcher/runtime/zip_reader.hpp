#pragma once
// Reading a ZIP archive held in memory (the launcher's embedded archives). Two readers
// share this interface: libzip's (Linux; the launcher's default there) and a small one over zlib's
// inflate for the Win32 build, for which Debian ships zlib (libz-mingw-w64-dev) but no libzip.
// The unit tests run both over the same archives.
#include <cstdint>
#include <functional>
#include <memory>
#include <span>
#include <string>

namespace nimbrel::launcher {

using Bytes = std::span<const unsigned char>;

struct ZipEntryInfo {
  std::string name;             // as stored, raw bytes
  bool symlink = false;         // a Unix mode that marks a symbolic link
  bool executableMode = false;  // a Unix mode with an execute bit
  std::uint64_t size = 0;       // decompressed
  std::uint32_t crc = 0;        // CRC-32 of the decompressed bytes, as the directory says
};

class ZipReader {
 public:
  virtual ~ZipReader() = default;
  virtual std::size_t count() const = 0;
  virtual ZipEntryInfo entry(std::size_t index) const = 0;
  // Streams the entry's decompressed bytes to `sink`; throws LauncherError when the entry cannot
  // be read, is damaged, or its CRC-32 does not match at the end.
  virtual void read(std::size_t index, const std::function<void(const char*, std::size_t)>& sink) = 0;
};

// Throws LauncherError with the reader's message when the bytes are no archive. The bytes must
// outlive the reader.
using ZipOpener = std::unique_ptr<ZipReader> (*)(Bytes);
std::unique_ptr<ZipReader> openLibzipReader(Bytes bytes);
std::unique_ptr<ZipReader> openInflateReader(Bytes bytes);
// The reader of this build.
std::unique_ptr<ZipReader> openZip(Bytes bytes);

}  // namespace nimbrel::launcher
