#pragma once
// A multi-page work packed for comic readers: a .cbz (a ZIP archive) holding the pages in page
// order under zero-padded names, stored uncompressed (images do not compress), and ComicInfo.xml.
#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

#include "core/json.hpp"

namespace nimbrel {

struct ComicArchivePage {
  std::filesystem::path file;  // the saved page
  long long width = 0;         // from the page list; 0 when unknown
  long long height = 0;
};

// The member name of page `index` (0-based) of `count`: its number from 1, zero-padded to at
// least three digits so that names sort in page order, with the file's extension.
std::string comic_page_name(std::size_t index, std::size_t count, const std::filesystem::path& file);

// Writes the archive at `archive` (replacing one there; it appears under that name only when
// complete). A page file that is missing or empty throws ValueError "第 %d 页缺失，未生成 CBZ":
// an archive never claims pages it lacks.
void write_comic_archive(const std::filesystem::path& archive, const Json& work,
                         const std::vector<ComicArchivePage>& pages, std::string_view web);

}  // namespace nimbrel
