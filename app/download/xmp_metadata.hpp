#pragma once
// XMP metadata for downloaded files, so that photo managers find a work's title, author, tags,
// address and date where they look: packed into JPEG, PNG and WebP files, and written as a
// sidecar "<file name>.xmp" (darktable's and digiKam's naming: "a.webm.xmp", so that "a.txt" and
// "a.epub" of one novel keep a sidecar each) beside what cannot carry it.
#include <filesystem>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

#include "core/json.hpp"

namespace nimbrel {

// The work id, author id and page of a file, which no common XMP schema has a field for. The URI
// names this program's schema and never changes (it is an identifier, not an address to fetch).
inline constexpr std::string_view kXmpNamespace = "https://nimbrel.invalid/ns/pixiv/1.0/";
inline constexpr std::string_view kXmpPrefix = "nimbrel";

struct XmpFields {
  std::string title;                  // dc:title (x-default)
  std::string author;                 // dc:creator
  std::vector<std::string> subjects;  // dc:subject: each tag, then its translation when it has one
  std::string source;                 // dc:source: the work's page address
  std::string create_date;            // xmp:CreateDate, as pixiv gives it (ISO 8601 with offset)
  std::string work_id;                // nimbrel:workId
  std::string author_id;              // nimbrel:authorId
  long long page = 0;                 // nimbrel:page, counted from 0 as in pixiv's "<id>_p<n>" names
};

// The fields of page `page` of `work` (a Work record), whose page address is `source`.
XmpFields xmp_fields(const Json& work, const std::string& source, long long page);

// The image's bytes could not be parsed, or its format cannot hold the packet.
class XmpError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

// `image` (JPEG, PNG or WebP bytes) with the packet in it; the pixels and other metadata stay as
// they were. Throws XmpError.
std::string embed_xmp(std::string_view image, const XmpFields& fields);

// A sidecar file's content: an XML declaration and the packet. Throws XmpError.
std::string xmp_sidecar(const XmpFields& fields);

// Whether a file of this name gets the packet inside (".jpg", ".jpeg", ".png", ".webp", any case).
bool holds_xmp(const std::filesystem::path& file);

// "<file name>.xmp" beside the file.
std::filesystem::path xmp_sidecar_path(const std::filesystem::path& file);

}  // namespace nimbrel
