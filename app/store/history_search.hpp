#pragma once
// How a history search uses the indexes without changing what it finds. The search's meaning is
// SQLite's LIKE with the pattern "%" + query + "%": "%" and "_" in the query are wildcards, ASCII
// letters match either case. The indexes hold the ASCII-lower-cased text (store/derived.hpp), so a
// query is folded the same way first. A query without wildcards matches exactly the rows whose
// folded text contains the folded query: the phrase of its trigrams finds and counts them, or, for
// one or two characters, the gram index does (store/history_grams.hpp). A query with wildcards
// is narrowed: every matching row contains each literal run (the text between wildcards), so
// also every trigram of those runs, and LIKE then decides on each candidate.
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace nimbrel::history_search {

// At most this many trigrams go into one index query; any subset still narrows correctly.
inline constexpr std::size_t kMaxTrigrams = 16;

// The FTS5 query (distinct trigrams of the literal runs, each quoted, joined by AND) that every
// row matching the search also matches; nullopt when no run has three characters (or the query is
// not UTF-8), so the index cannot narrow.
std::optional<std::string> trigram_query(std::string_view query);

// The query without the "%" at its ends, which the search's own "%" already stand for.
std::string_view without_outer_percents(std::string_view query);

// What a query without wildcards looks for in the folded text, and how the indexes take it.
struct Literal {
  std::string folded;          // the query with ASCII letters lower-cased
  std::size_t characters;      // as SQLite counts them
  std::string phrase() const;  // the FTS5 phrase (quoted) of the folded text, for 3 characters or more
};

// nullopt when the query holds "%" or "_" or is not UTF-8.
std::optional<Literal> literal(std::string_view query);

// Grams that every row matching the query holds: the folded pairs of neighbours in its literal
// runs, and single-character runs themselves; distinct, at most kMaxTrigrams; empty when the
// query is not UTF-8.
std::vector<std::string> run_grams(std::string_view query);

}  // namespace nimbrel::history_search
