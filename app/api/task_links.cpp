/*
 * Turns pasted links and ids into one list of works and a report on the lines they came from. Each
 * line is trimmed and parsed, and the kind of link decides which lookup supplies its works. A
 * lookup that fails is noted with its line and the rest go on.
 */
#include "api/task_links.hpp"

#include <cstddef>
#include <string>

#include "api/task_create.hpp"
#include "core/errors.hpp"
#include "core/text.hpp"
#include "pixiv/links.hpp"
#include "pixiv/web_api.hpp"

namespace nimbrel {
namespace {

// One work looked up per line is slow and paced: the same bound as the ids form of a request.
constexpr std::size_t kMaxWorkLookups = 2000;
constexpr std::size_t kShownChars = 80;

// Array elements are taken as lines unsplit; other input is cut at newlines.
std::vector<std::string> lines_of(const Json& links) {
  std::vector<std::string> lines;
  if (links.is_array()) {
    for (const auto& line : links) lines.push_back(as_text(line));
    return lines;
  }
  const std::string text = as_text(links);
  std::size_t start = 0;
  while (start <= text.size()) {
    // The min turns "not found" into the end of the text, which also ends the loop. "1\n2\n" gives
    // "1", "2" and an empty last line, later counted as blank.
    const std::size_t end = std::min(text.find('\n', start), text.size());
    lines.push_back(text.substr(start, end - start));
    start = end + 1;
  }
  return lines;
}

Json line_note(std::size_t number, const std::string& text) {
  return {{"line", static_cast<long long>(number)}, {"text", text::cut(text, kShownChars)}};
}

}  // namespace

// A work may appear twice, through its author and its own link; filter_works drops the repeat
// later.
LinkedWorks collect_linked_works(PixivApi& pixiv, const Json& links) {
  LinkedWorks out;
  long long named = 0, blank = 0, work_lines = 0, authors = 0, series = 0;
  std::size_t lookups = 0;
  Json junk = Json::array(), failed = Json::array();
  const std::vector<std::string> lines = lines_of(links);
  for (std::size_t i = 0; i < lines.size(); ++i) {
    const std::string line = text::trim(lines[i]);
    if (line.empty()) {
      ++blank;
      continue;
    }
    const PixivLink link = parse_pixiv_link(line);
    if (link.kind == PixivLink::Kind::kNone) {
      junk.push_back(line_note(i + 1, line));
      continue;
    }
    ++named;
    try {
      switch (link.kind) {
        case PixivLink::Kind::kUser:
          ++authors;
          for (auto& work : collect_author_works(pixiv, link.id, {"illust", "manga", "novel"}))
            out.works.push_back(std::move(work));
          break;
        case PixivLink::Kind::kSeries:
          ++series;
          for (const auto& work : pixiv.series_all(link.id)["works"]) out.works.push_back(work);
          break;
        default:  // a work link or a bare number, read as a work id
          ++work_lines;
          // The 2000th work line is still looked up and the 2001st is not; author lines don't
          // count here.
          if (++lookups > kMaxWorkLookups) throw ApiError("单个作品超过 2000 个，其余未加入", 400);
          out.works.push_back(pixiv.get_work(link.id));
          break;
      }
    } catch (const std::exception& e) {
      Json note = line_note(i + 1, line);
      note["error"] = e.what();
      failed.push_back(std::move(note));
    }
  }
  // Recognised lines whose lookups failed still count as named, so only input made up of blank and
  // junk lines is refused.
  if (named == 0) throw ApiError("没有可识别的作品链接、作者链接或 ID", 400);
  // blank, junk, works, authors and series add up to lines; a failed line is also counted under
  // its kind.
  out.report = {{"lines", static_cast<long long>(lines.size())},
                {"works", work_lines},
                {"authors", authors},
                {"series", series},
                {"blank", blank},
                {"junk", std::move(junk)},
                {"failed", std::move(failed)}};
  return out;
}

}  // namespace nimbrel
