// The frame archive of an ugoira comes from pixiv's image host: any bytes either extract into the
// frames folder and nowhere else, or are refused with the archive's error.
#include <fstream>
#include <stdexcept>

#include "core/errors.hpp"
#include "core/zip.hpp"
#include "fuzz_support.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace nimbrel;
  namespace fs = std::filesystem;
  const fs::path folder = fuzz::scratch_folder() / "ugoira";
  fs::remove_all(folder);
  fs::create_directories(folder / "frames");
  const fs::path archive = folder / "ugoira.zip";
  {
    std::ofstream out(archive, std::ios::binary);
    out.write(reinterpret_cast<const char*>(data), static_cast<std::streamsize>(size));
  }
  try {
    extract_zip(archive, folder / "frames");
  } catch (const ValueError&) {
  } catch (const std::runtime_error&) {
  }
  // Nothing but the archive and the frames folder may appear beside them.
  std::size_t beside = 0;
  for (const auto& entry : fs::directory_iterator(folder)) {
    (void)entry;
    ++beside;
  }
  fuzz::check(beside == 2);
  return 0;
}
