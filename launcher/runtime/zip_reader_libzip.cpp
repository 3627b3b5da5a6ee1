// libzip reading from memory: zip_source_buffer over the embedded bytes, no copy.
#include <zip.h>

#include "errors.hpp"
#include "runtime/zip_reader.hpp"

namespace nimbrel::launcher {
namespace {

// Returns a copy, because the text libzip hands out belongs to the error and goes with
// zip_error_fini; callers therefore take it first.
std::string errorText(zip_error_t* error) { return zip_error_strerror(error); }

// Once constructed, archive_ is never null, so the methods use it unchecked. Copying is deleted
// because the destructor discards the handle, and two owners would discard it twice.
class LibzipReader : public ZipReader {
 public:
  explicit LibzipReader(Bytes bytes) {
    zip_error_t error;
    zip_error_init(&error);
    // The 0 tells libzip not to free the buffer. It keeps reading from it, so the bytes must
    // outlive this reader.
    zip_source_t* source = zip_source_buffer_create(bytes.data(), bytes.size(), 0, &error);
    if (source == nullptr) {
      const std::string text = errorText(&error);
      zip_error_fini(&error);
      throw LauncherError("zip: " + text);
    }
    archive_ = zip_open_from_source(source, ZIP_RDONLY, &error);
    if (archive_ == nullptr) {
      // A failed open leaves the source with the caller; a successful one passes it to the
      // archive, and zip_discard releases both.
      zip_source_free(source);
      const std::string text = errorText(&error);
      zip_error_fini(&error);
      throw LauncherError("zip: " + text);
    }
    zip_error_fini(&error);
  }
  ~LibzipReader() override { zip_discard(archive_); }
  LibzipReader(const LibzipReader&) = delete;
  LibzipReader& operator=(const LibzipReader&) = delete;

  std::size_t count() const override { return static_cast<std::size_t>(zip_get_num_entries(archive_, 0)); }

  ZipEntryInfo entry(std::size_t index) const override {
    ZipEntryInfo info;
    // Raw means the name's bytes as stored, without conversion to UTF-8.
    const char* name = zip_get_name(archive_, index, ZIP_FL_ENC_RAW);
    if (name == nullptr) throw LauncherError("zip: " + std::string(zip_strerror(archive_)));
    info.name = name;
    zip_stat_t stat;
    zip_stat_init(&stat);
    // A failed stat doesn't throw: size and crc just stay as ZipEntryInfo initialises them.
    if (zip_stat_index(archive_, index, ZIP_FL_ENC_RAW, &stat) == 0) {
      info.size = stat.size;
      info.crc = stat.crc;
    }
    zip_uint8_t system = 0;
    zip_uint32_t attributes = 0;
    if (zip_file_get_external_attributes(archive_, index, 0, &system, &attributes) == 0 &&
        system == ZIP_OPSYS_UNIX) {
      // For Unix entries the high 16 bits are the file mode. 0100755 is a regular file with
      // execute bits, so only executableMode is set; 0120777 has the link type and sets both
      // flags.
      const zip_uint32_t mode = attributes >> 16;
      info.symlink = (mode & 0170000) == 0120000;
      info.executableMode = (mode & 0111) != 0;
    }
    return info;
  }

  // Streams in chunks of up to 64 KiB, so the sink may already hold part of the entry when a later
  // chunk throws.
  void read(std::size_t index, const std::function<void(const char*, std::size_t)>& sink) override {
    zip_file_t* file = zip_fopen_index(archive_, index, 0);
    if (file == nullptr) throw LauncherError("zip: " + std::string(zip_strerror(archive_)));
    char buffer[64 * 1024];
    for (;;) {
      const zip_int64_t n = zip_fread(file, buffer, sizeof buffer);
      if (n < 0) {
        const std::string text = zip_file_strerror(file);
        zip_fclose(file);
        throw LauncherError("zip: " + text);
      }
      if (n == 0) break;
      // The file handle has no owning object, so an exception from the sink must close it before
      // travelling on.
      try {
        sink(buffer, static_cast<std::size_t>(n));
      } catch (...) {
        zip_fclose(file);
        throw;
      }
    }
    if (int rc = zip_fclose(file); rc != 0) {
      zip_error_t error;
      zip_error_init_with_code(&error, rc);
      const std::string text = errorText(&error);
      zip_error_fini(&error);
      throw LauncherError("zip: " + text);
    }
  }

 private:
  zip_t* archive_ = nullptr;
};

}  // namespace

std::unique_ptr<ZipReader> openLibzipReader(Bytes bytes) { return std::make_unique<LibzipReader>(bytes); }

}  // namespace nimbrel::launcher
