#include "core/json.hpp"

#include <cmath>
#include <cstdio>

namespace nimbrel {
namespace {

constexpr auto kReplace = nlohmann::ordered_json::error_handler_t::replace;

void write_api(const Json& v, std::string& out) {
  switch (v.type()) {
    case Json::value_t::object: {
      out.push_back('{');
      bool first = true;
      for (const auto& [key, item] : v.items()) {
        if (!first) out.append(", ");
        first = false;
        out.append(Json(key).dump(-1, ' ', false, kReplace));
        out.append(": ");
        write_api(item, out);
      }
      out.push_back('}');
      break;
    }
    case Json::value_t::array: {
      out.push_back('[');
      bool first = true;
      for (const auto& item : v) {
        if (!first) out.append(", ");
        first = false;
        write_api(item, out);
      }
      out.push_back(']');
      break;
    }
    case Json::value_t::number_float: {
      // JSON has no literal for these; null is what a browser's JSON.stringify would send too.
      if (!std::isfinite(v.get<double>())) {
        out.append("null");
        break;
      }
      out.append(v.dump(-1, ' ', false, kReplace));
      break;
    }
    default:
      out.append(v.dump(-1, ' ', false, kReplace));
  }
}

}  // namespace

std::string dump_api(const Json& value) {
  std::string out;
  out.reserve(256);
  write_api(value, out);
  return out;
}

std::string dump_compact(const Json& value) { return value.dump(-1, ' ', false, kReplace); }

std::string dump_pretty(const Json& value) { return value.dump(2, ' ', false, kReplace); }

namespace {

// Copying, comparing and writing a value recurse once per level, so a body nested a hundred
// thousand levels deep would overflow a thread's stack long after the parser accepted it. One
// pass over the text finds such nesting before anything is built.
bool nested_deeper_than(std::string_view text, std::size_t limit) {
  std::size_t depth = 0;
  bool in_string = false;
  for (std::size_t i = 0; i < text.size(); ++i) {
    const char c = text[i];
    if (in_string) {
      if (c == '\\') {
        ++i;
      } else if (c == '"') {
        in_string = false;
      }
    } else if (c == '"') {
      in_string = true;
    } else if (c == '[' || c == '{') {
      if (++depth > limit) return true;
    } else if ((c == ']' || c == '}') && depth > 0) {
      --depth;
    }
  }
  return false;
}

}  // namespace

Json parse_json(std::string_view text) {
  if (nested_deeper_than(text, kMaxJsonDepth)) return Json(Json::value_t::discarded);
  return Json::parse(text.begin(), text.end(), nullptr, /*allow_exceptions=*/false);
}

std::string as_text(const Json& value) {
  switch (value.type()) {
    case Json::value_t::string:
      return value.get_ref<const std::string&>();
    case Json::value_t::null:
      return "";
    case Json::value_t::boolean:
      return value.get<bool>() ? "True" : "False";
    default:
      return dump_compact(value);
  }
}

}  // namespace nimbrel
