#pragma once
// Novels saved as a plain text file, as an EPUB 3 book, or both. export_novel (work_job.hpp) is
// the entry point; the file contents are built here in memory.
#include <string>
#include <string_view>
#include <vector>

#include "core/json.hpp"

namespace nimbrel {

// The formats of a request, in writing order: "txt", "epub", or both for "both"; anything else
// gives "txt".
std::vector<std::string> novel_formats(std::string_view requested);

// UTF-8 without byte-order mark: title, empty line, author, work address, empty line, the text as
// it is, and a final line break.
std::string novel_txt(const Json& work, std::string_view text);

// The EPUB's bytes: "mimetype" stored first, then container, package, navigation and the one
// content document, the style sheet and, when `cover` is not empty, the cover image
// ("OEBPS/cover" + `cover_ext`, such as ".png").
std::string novel_epub(const Json& work, std::string_view text, std::string_view cover,
                       std::string_view cover_ext);

}  // namespace nimbrel
