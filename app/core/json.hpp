#pragma once
// JSON everywhere in the server is insertion-ordered: the order in which code builds a record is
// the order of the settings file, the database columns and the API replies.
#include <nlohmann/json.hpp>
#include <string>

namespace nimbrel {

using Json = nlohmann::ordered_json;

// Compact form for API replies: ", " and ": " separators, UTF-8 left unescaped. Invalid UTF-8
// inside strings is replaced rather than thrown on, so one bad title never breaks a reply.
std::string dump_api(const Json& value);

// Storage form for JSON columns: compact, UTF-8 left unescaped.
std::string dump_compact(const Json& value);

// File form: two-space indentation, UTF-8 left unescaped, no final line break.
std::string dump_pretty(const Json& value);

// Deeper nesting than any record of ours is refused as invalid JSON.
inline constexpr std::size_t kMaxJsonDepth = 256;

// Reads JSON text; returns a discarded value (is_discarded()) instead of throwing, also for text
// nested deeper than kMaxJsonDepth.
Json parse_json(std::string_view text);

// The text form of a value as the tolerant readers see it: strings as they are, null as "",
// numbers in decimal, booleans as "True"/"False", containers in their compact JSON form.
std::string as_text(const Json& value);

}  // namespace nimbrel
