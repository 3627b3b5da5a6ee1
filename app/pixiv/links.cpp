#include "pixiv/links.hpp"

#include <algorithm>
#include <regex>
#include <string>

namespace nimbrel {

PixivLink parse_pixiv_link(std::string_view text) {
  static const std::regex kWork(R"((?:artworks/|illust_id=|pid=)(\d+))");
  static const std::regex kNovel(R"((?:novel/show\.php\?id=|novels?/)(\d+))");
  static const std::regex kUser(R"((?:users/|/u/|uid=)(\d+))");
  static const std::regex kSeries(R"(series/(\d+))");
  const std::string q(text);
  std::smatch m;
  if (std::regex_search(q, m, kSeries)) return {PixivLink::Kind::kSeries, m[1]};
  if (std::regex_search(q, m, kWork) || std::regex_search(q, m, kNovel))
    return {PixivLink::Kind::kWork, m[1]};
  if (std::regex_search(q, m, kUser)) return {PixivLink::Kind::kUser, m[1]};
  const bool number =
      !q.empty() && std::all_of(q.begin(), q.end(), [](char c) { return c >= '0' && c <= '9'; });
  if (number) return {PixivLink::Kind::kNumber, q};
  return {};
}

}  // namespace nimbrel
