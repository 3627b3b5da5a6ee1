/*
 * Turns a typed search into terms the history indexes can look up. literal, run_grams and
 * trigram_query first reject invalid UTF-8 and lower-case ASCII letters. A query without wildcards
 * is then taken whole; otherwise it is cut at '%' and '_' into runs, and short overlapping pieces
 * of each run are collected. The pieces are necessary conditions only, so the candidates they
 * yield still have to be tested against the full pattern.
 */
#include "store/history_search.hpp"

#include <algorithm>
#include <vector>

#include "core/text.hpp"
#include "store/history_grams.hpp"

namespace nimbrel::history_search {
namespace {

// The code points of a literal run as byte ranges of the UTF-8 text: a character begins at every
// byte that is not a continuation byte. Invalid sequences split the same way on both sides of the
// comparison, since the index tokenizes stored text by the same rule.
std::vector<std::string_view> characters(std::string_view run) {
  std::vector<std::string_view> out;
  std::size_t start = 0;
  // i goes one past the last byte so that the final character is pushed too; an empty run skips
  // the loop and gives none.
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
    // Inside an FTS5 string a quote is written twice: a"b becomes "a""b".
    if (c == '"') out.push_back('"');
    out.push_back(c);
  }
  out.push_back('"');
  return out;
}

}  // namespace

std::string_view without_outer_percents(std::string_view query) {
  const std::size_t first = query.find_first_not_of('%');
  // A query that is empty or only '%' gives an empty view. In '%a%b%' first is 1 and the last
  // match is 3, so three bytes, 'a%b', remain.
  if (first == std::string_view::npos) return {};
  return query.substr(first, query.find_last_not_of('%') - first + 1);
}

std::string Literal::phrase() const { return quoted(folded); }

std::optional<Literal> literal(std::string_view query) {
  if (!text::is_valid_utf8(query) || query.find_first_of("%_") != std::string_view::npos) return std::nullopt;
  Literal out{text::ascii_lower(query), 0};
  out.characters = history_grams::characters(out.folded).size();
  return out;
}

std::vector<std::string> run_grams(std::string_view original) {
  std::vector<std::string> out;
  if (!text::is_valid_utf8(original)) return out;
  const std::string folded = text::ascii_lower(original);
  const std::string_view query = folded;
  std::size_t start = 0;
  // A gram past the cap is dropped quietly: fewer conditions let more rows through but lose none.
  auto add = [&out](std::string_view gram) {
    if (out.size() < kMaxTrigrams && std::find(out.begin(), out.end(), gram) == out.end())
      out.emplace_back(gram);
  };
  while (start <= query.size()) {
    std::size_t end = query.find_first_of("%_", start);
    if (end == std::string_view::npos) end = query.size();
    const auto chars = history_grams::characters(query.substr(start, end - start));
    if (chars.size() == 1) add(chars[0]);
    // Neighbours lie side by side in folded, so one view can span both: 'a%bcd' gives 'a', then
    // 'bc' and 'cd'.
    for (std::size_t i = 0; i + 1 < chars.size(); ++i)
      add(std::string_view(chars[i].data(), chars[i].size() + chars[i + 1].size()));
    start = end + 1;
  }
  return out;
}

std::optional<std::string> trigram_query(std::string_view original) {
  // The index tokenizes stored text as UTF-8; a query that is not would split differently.
  if (!text::is_valid_utf8(original)) return std::nullopt;
  const std::string folded = text::ascii_lower(original);
  const std::string_view query = folded;
  std::vector<std::string> trigrams;
  std::size_t start = 0;
  while (start <= query.size() && trigrams.size() < kMaxTrigrams) {
    std::size_t end = query.find_first_of("%_", start);
    if (end == std::string_view::npos) end = query.size();
    const auto chars = characters(query.substr(start, end - start));
    // Written as i + 3 <= size because size - 3 would wrap for a shorter run; 'abcd' gives 'abc'
    // and 'bcd'.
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
