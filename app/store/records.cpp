/*
 * Reshapes database rows into records. Each record function first decodes its JSON text columns,
 * then has without move the other columns into a new object, and finally adds the decoded values
 * under their plain names. Values needed after that step are read from the new object, because
 * they have been moved out of the row.
 */
#include "store/records.hpp"

#include <cmath>

#include "core/values.hpp"

namespace nimbrel::records {
namespace {

Json decode(const Json& text, bool want_object) {
  if (!text.is_string()) return want_object ? Json::object() : Json::array();
  Json value = parse_json(text.get_ref<const std::string&>());
  // Well-formed JSON can still have the wrong shape: '[1]' in an object column falls through to
  // {}.
  if (want_object ? value.is_object() : value.is_array()) return value;
  return want_object ? Json::object() : Json::array();
}

// Moves every column except the JSON text columns named in `skip` into a new object; the rest of
// the row keeps its table order.
Json without(Json& row, std::initializer_list<std::string_view> skip) {
  Json out = Json::object();
  for (auto& [key, value] : row.items()) {
    bool skipped = false;
    for (auto name : skip) skipped = skipped || key == name;
    if (!skipped) out[key] = std::move(value);
  }
  return out;
}

// A missing column, or a row that is not an object, reads as null, which decode then turns into
// the empty shape.
Json column(const Json& row, const char* name) { return row.is_object() ? row.value(name, Json()) : Json(); }

}  // namespace

Json decode_object(const Json& text) { return decode(text, true); }
Json decode_array(const Json& text) { return decode(text, false); }

std::string encode_object(const Json& value) { return truthy(value) ? dump_compact(value) : "{}"; }
std::string encode_array(const Json& value) { return truthy(value) ? dump_compact(value) : "[]"; }

Json task(Json row, const Json& counts) {
  Json options = decode_object(column(row, "options_json"));
  Json out = without(row, {"options_json"});
  out["options"] = std::move(options);
  // Runs last so that a count overwrites the stored column of the same name; names the row lacks
  // are added.
  for (const auto& [key, value] : counts.items()) out[key] = value;
  return out;
}

Json item(Json row) {
  Json files = decode_array(column(row, "files_json"));
  Json out = without(row, {"files_json"});
  out["kind"] = to_int(column(out, "kind"));
  out["files"] = std::move(files);
  out["id"] = column(out, "work_id");
  return out;
}

// Unlike item, this leaves kind as stored and adds no id.
Json history_entry(Json row) {
  Json files = decode_array(column(row, "files_json"));
  Json out = without(row, {"files_json"});
  out["files"] = std::move(files);
  return out;
}

Json subscription(Json row) {
  Json filters = decode_object(column(row, "filters_json"));
  Json options = decode_object(column(row, "options_json"));
  Json out = without(row, {"filters_json", "options_json"});
  out["enabled"] = truthy(column(out, "enabled"));
  out["filters"] = std::move(filters);
  out["options"] = std::move(options);
  return out;
}

}  // namespace nimbrel::records
