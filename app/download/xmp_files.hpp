#pragma once
// The option write_xmp of a work download: images saved with the XMP packet inside, sidecars for
// the files that cannot hold one.
//
// An image reaches its final name only complete: downloaded to a ".part-" file beside it, the
// packet written into a copy, and the copy renamed into place. When the image cannot take the
// packet (exiv2 cannot parse it, or its format has no room for it) or the copy cannot be written,
// the image is kept exactly as downloaded, the metadata go to its sidecar instead, and the task
// log says so with a warning; the item does not fail for metadata.
#include <filesystem>
#include <functional>
#include <string>

#include "pixiv/client.hpp"

namespace nimbrel {

struct XmpFields;

// A warning for the task log.
using XmpWarn = std::function<void(const std::string&)>;

// save_url with the packet written in before the file gets its name `dest`.
void save_url_with_xmp(PixivClient& client, const std::string& url, const std::filesystem::path& dest,
                       const std::string& referer, const AbortCheck& abort, const XmpFields& fields,
                       const XmpWarn& warn);

// Writes "<file name>.xmp" beside `file` atomically, replacing an earlier one; a failure is a
// warning.
void write_xmp_sidecar(const std::filesystem::path& file, const XmpFields& fields, const XmpWarn& warn);

}  // namespace nimbrel
