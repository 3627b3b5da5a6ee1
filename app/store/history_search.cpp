#include "store/history_search.hpp"

#include <algorithm>
#include <vector>

#include "core/text.hpp"

namespace nimbrel::history_search {
namespace {

// The code points of a literal run as byte ranges of the UTF-8 text: a character begins at every
// byte that is not a continuation byte. Invalid sequences split the same way on both sides of the
// comparison, since the index tokenizes stored text by the same rule.
std::vector<std::string_view> characters(std::string_view run) {
  std::vector<std::string_view> out;
  std::size_t start = 0;
  for (std::size_t i = 1; i <= run.size(); ++i) {
    if (i == run.size() || (static_cast<unsigned char>(run[i]) & 0xC0) != 0x80) {
      out.push_back(run.substr(start, i - start));
      start = i;
    }
  }
  return out;
}

std::string quoted(std::string_view text) {
  std::string out = "\"";
  for (char c : text) {
    if (c == '"') out.push_back('"');
    out.push_back(c);
  }
  out.push_back('"');
  return out;
}

}  // namespace

std::optional<std::string> trigram_query(std::string_view query) {
  // The index tokenizes stored text as UTF-8; a query that is not would split differently.
  if (!text::is_valid_utf8(query)) return std::nullopt;
  std::vector<std::string> trigrams;
  std::size_t start = 0;
  while (start <= query.size() && trigrams.size() < kMaxTrigrams) {
    std::size_t end = query.find_first_of("%_", start);
    if (end == std::string_view::npos) end = query.size();
    const auto chars = characters(query.substr(start, end - start));
    for (std::size_t i = 0; i + 3 <= chars.size() && trigrams.size() < kMaxTrigrams; ++i) {
      const std::size_t from = chars[i].data() - query.data();
      const std::size_t to = chars[i + 2].data() + chars[i + 2].size() - query.data();
      std::string trigram(query.substr(from, to - from));
      if (std::find(trigrams.begin(), trigrams.end(), trigram) == trigrams.end())
        trigrams.push_back(std::move(trigram));
    }
    start = end + 1;
  }
  if (trigrams.empty()) return std::nullopt;
  std::string match;
  for (const auto& trigram : trigrams) {
    if (!match.empty()) match += " AND ";
    match += quoted(trigram);
  }
  return match;
}

}  // namespace nimbrel::history_search
