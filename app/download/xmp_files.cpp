#include "download/xmp_files.hpp"

#include "core/files.hpp"
#include "download/media_files.hpp"
#include "download/work_job.hpp"
#include "download/xmp_metadata.hpp"

namespace fs = std::filesystem;

namespace nimbrel {

namespace {

// exiv2 holds the image in memory, twice while it rewrites it: an image beyond pixiv's own upload
// limit (32 MB) by this much is no illustration, and gets its metadata in a sidecar instead.
constexpr std::int64_t kMaxEmbedBytes = 64 * 1024 * 1024;

}  // namespace

void save_url_with_xmp(PixivClient& client, const std::string& url, const fs::path& dest,
                       const std::string& referer, const AbortCheck& abort, const XmpFields& fields,
                       const XmpWarn& warn) {
  PartOutput part(dest);
  client.save_url(url, part.path(), referer, abort);
  std::string reason;
  if (file_size_or_zero(part.path()) > kMaxEmbedBytes) {
    reason = "图片大于 64 MiB";
  } else {
    try {
      atomic_write_bytes(dest, embed_xmp(read_file(part.path()), fields), FileAccess::Shared);
      return;  // the part file goes with `part`
    } catch (const std::exception& e) {
      reason = e.what();
    }
  }
  part.commit();
  warn("图片元数据写入失败，已保留原图并改写旁注文件：" + path_text(dest.filename()) + "（" + reason + "）");
  write_xmp_sidecar(dest, fields, warn);
}

void write_xmp_sidecar(const fs::path& file, const XmpFields& fields, const XmpWarn& warn) {
  const fs::path sidecar = xmp_sidecar_path(file);
  try {
    atomic_write_bytes(sidecar, xmp_sidecar(fields), FileAccess::Shared);
  } catch (const std::exception& e) {
    warn("元数据旁注文件写入失败：" + path_text(sidecar.filename()) + "（" + e.what() + "）");
  }
}

}  // namespace nimbrel
