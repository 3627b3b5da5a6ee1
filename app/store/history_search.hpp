#pragma once
// How a history search uses the trigram index without changing what it finds. The search's
// meaning is SQLite's LIKE with the pattern "%" + query + "%": "%" and "_" in the query are
// wildcards, ASCII letters match either case. Every row that matches contains each literal run of
// the query (the text between wildcards), so it also contains every trigram of those runs; the
// index, which folds case at least as widely as LIKE, returns every such row, and LIKE then
// decides on each candidate.
#include <optional>
#include <string>
#include <string_view>

namespace nimbrel::history_search {

// At most this many trigrams go into one index query; any subset still narrows correctly.
inline constexpr std::size_t kMaxTrigrams = 16;

// The FTS5 query (distinct trigrams of the literal runs, each quoted, joined by AND) that every
// row matching the search also matches; nullopt when no run has three characters (or the query is
// not UTF-8), so the index cannot narrow.
std::optional<std::string> trigram_query(std::string_view query);

}  // namespace nimbrel::history_search
