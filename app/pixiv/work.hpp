#pragma once
// The one shape in which the rest of the server sees a pixiv work, whatever reply it came from:
// details, summaries, ranking rows, search results and followed authors' feeds all normalise to
// the same record (a JSON object with a fixed key order).
#include <optional>
#include <string>

#include "core/json.hpp"

namespace nimbrel {

enum WorkType { kIllust = 0, kManga = 1, kUgoira = 2, kNovel = 3 };

// Throws ValueError "作品数据缺少 id" for an object without any id. `type` is the caller's guess;
// the reply's own illustType wins over it.
Json normalize_work(const Json& raw, std::optional<int> type = std::nullopt);

// One page of an illustration or manga: {url, regular, thumb, width, height}.
Json normalize_page(const Json& raw);

// An author's profile from the profile reply's body; `uid` fills a missing id.
Json normalize_profile(const Json& body, const std::string& uid);

}  // namespace nimbrel
