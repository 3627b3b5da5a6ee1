#pragma once
// Turns raw rows (objects keyed by column name) into the records the rest of the server reads:
// JSON columns decoded, flags and kinds typed. Pure functions, run after the store lock is released.
#include <string>

#include "core/json.hpp"

namespace nimbrel::records {

// Text of a JSON column to its value. Anything but well-formed text of the expected shape gives
// an empty object or array: one damaged row must not break a listing.
Json decode_object(const Json& text);
Json decode_array(const Json& text);

// Column text for an object or array argument; null and empty values are stored as "{}" / "[]".
std::string encode_object(const Json& value);
std::string encode_array(const Json& value);

// `counts` are the live item counts; they replace the stored counters of the same names.
Json task(Json row, const Json& counts);
Json item(Json row);
Json history_entry(Json row);
Json subscription(Json row);

}  // namespace nimbrel::records
