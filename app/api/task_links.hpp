#pragma once
// The pasted form of a download request: many lines, each a work link, an author link, a series
// link or a bare work id, turned into the works of one task. Blank lines and lines that name
// nothing are reported, never fatal; a line whose lookup fails is reported and left out.
#include <vector>

#include "core/json.hpp"

namespace nimbrel {

class PixivApi;

struct LinkedWorks {
  std::vector<Json> works;  // in the order of the lines; an author's works in their own order
  // {lines, works, authors, series, blank, junk: [{line, text}], failed: [{line, text, error}]}
  Json report;
};

// `links`: one text of lines, or a list of lines. Throws ApiError 400 when no line names anything.
LinkedWorks collect_linked_works(PixivApi& pixiv, const Json& links);

}  // namespace nimbrel
