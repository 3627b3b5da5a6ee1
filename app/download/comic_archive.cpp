/*
 * Packs saved page files and a generated ComicInfo.xml into one archive. The pages are checked and
 * listed first, the metadata is built from the sizes found on the way, and the disk is touched
 * last: stale temporaries go, then the ZIP is written.
 */
#include "download/comic_archive.hpp"

#include <algorithm>
#include <cctype>

#include "core/errors.hpp"
#include "core/files.hpp"
#include "core/text.hpp"
#include "core/zip.hpp"
#include "download/comic_info.hpp"
#include "download/work_job.hpp"

namespace fs = std::filesystem;

namespace nimbrel {

std::string comic_page_name(std::size_t index, std::size_t count, const fs::path& file) {
  // With 1200 pages the width is four, so "0002" still sorts before "1000"; index 6 of 40 with
  // "x.PNG" gives "007.png".
  const std::size_t width = std::max<std::size_t>(3, std::to_string(count).size());
  std::string number = std::to_string(index + 1);
  if (number.size() < width) number.insert(0, width - number.size(), '0');
  return number + text::lower(path_text(file.extension()));
}

namespace {

// libzip writes beside the archive under its name, a dot and a few random letters, and renames
// that into place when done. A run killed meanwhile leaves one behind; the retry of its task
// clears it here before writing anew.
void remove_stale_temporaries(const fs::path& archive) {
  const std::string prefix = path_text(archive.filename()) + ".";
  std::error_code ec;
  for (fs::directory_iterator it(archive.parent_path(), ec), end; !ec && it != end; it.increment(ec)) {
    const std::string name = path_text(it->path().filename());
    if (name.size() < prefix.size() + 6 || name.size() > prefix.size() + 8 || !name.starts_with(prefix))
      continue;
    const bool random = std::all_of(name.begin() + static_cast<std::ptrdiff_t>(prefix.size()), name.end(),
                                    [](char c) { return std::isalnum(static_cast<unsigned char>(c)) != 0; });
    // Separate error codes: the loop ends when `ec` is set, so trouble with one entry must not
    // reach it.
    std::error_code type_ec, remove_ec;
    if (random && it->is_regular_file(type_ec)) fs::remove(it->path(), remove_ec);
  }
}

}  // namespace

void write_comic_archive(const fs::path& archive, const Json& work,
                         const std::vector<ComicArchivePage>& pages, std::string_view web) {
  std::vector<ZipDiskMember> members;
  std::vector<ComicInfoPage> info;
  members.reserve(pages.size() + 1);
  // Holds the first place in the archive; its data is filled in after the loop, once the page
  // sizes are known.
  members.push_back({"ComicInfo.xml", {}, {}, true});
  for (std::size_t i = 0; i < pages.size(); ++i) {
    // Checked before anything is removed or written, so a missing page leaves an existing archive
    // untouched.
    if (!file_exists_nonempty(pages[i].file))
      throw ValueError("第 " + std::to_string(i + 1) + " 页缺失，未生成 CBZ");
    members.push_back({comic_page_name(i, pages.size(), pages[i].file), pages[i].file, {}, true});
    info.push_back({file_size_or_zero(pages[i].file), pages[i].width, pages[i].height});
  }
  members.front().data = comic_info_xml(work, info, web);
  remove_stale_temporaries(archive);
  zip_write(archive, members);
}

}  // namespace nimbrel
