/*
 * Picks the ZIP reader at build time: libzip's or the zlib-based one.
 */
#include "runtime/zip_reader.hpp"

namespace nimbrel::launcher {

std::unique_ptr<ZipReader> openZip(Bytes bytes) {
#ifdef NIMBREL_ZIP_LIBZIP
  return openLibzipReader(bytes);
#else
  return openInflateReader(bytes);
#endif
}

}  // namespace nimbrel::launcher
