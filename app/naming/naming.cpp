// Rendering a naming rule, in this order: trim; optional sections against the work's values;
// special folders; variables; path cleaning; length limit; extension.
//
// Why variables are substituted one token at a time over the whole text, longest token first,
// rather than in one pass that fills each token where it stands and never looks at the result
// again: the one-pass form gives different paths in cases where no value holds token text.
//   - An empty value joins its neighbours into a new token: "{p{type_novel}id}" becomes "{pid}",
//     which the shorter {pid}, coming later, then fills.
//   - A value completes a token with the rule text around it: "{{title}}" with the title "pid".
//   - An empty token takes along a separator that an earlier, longer token's value left beside it:
//     "{title}{p}" with the title "abc-" and no page number gives "abc", and "{title}{p}" with an
//     empty title (cleaned to "_") gives nothing at all.
// So the order is the longest-first plain replacement throughout. What makes it fast: only the
// known tokens the text holds are visited, and the text is scanned for them again only after a
// substitution that may have formed a new one (a value with braces, or name characters that now
// sit between "{" and "}"); values are computed on first use (WorkValues); separator removal runs
// only for a token that touches a separator; no regex anywhere. A consequence kept on purpose: a value
// holding token text (a title "{p}") is filled in again when that token's turn comes later.
#include "naming/naming.hpp"

#include <algorithm>
#include <array>
#include <bit>
#include <cstdint>
#include <cstring>

#include "core/errors.hpp"
#include "core/text.hpp"
#include "naming/utf8_scan.hpp"
#include "naming/work_values.hpp"

namespace nimbrel {

using naming_detail::find_variable;
using naming_detail::is_cleaned;
using naming_detail::kVarCount;
using naming_detail::token_of;
using naming_detail::trim_view;
using naming_detail::WorkValues;

namespace {

// In this order: where both neighbours of an empty token are separators, the first listed goes.
constexpr std::string_view kSeparators = "-_ ,&#";
constexpr std::size_t kValueLimit = 300;
constexpr std::size_t kFolderKeep = 25;
constexpr std::string_view kEllipsis = "…";

bool is_separator(char c) { return kSeparators.find(c) != std::string_view::npos; }

bool is_name_char(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_';
}

// Calls visit(name) for every "{name}" token from left to right; visit returns false to stop.
template <typename Visit>
void for_each_token(std::string_view s, Visit&& visit) {
  std::size_t pos = s.find('{');
  while (pos != std::string_view::npos) {
    std::size_t end = pos + 1;
    while (end < s.size() && is_name_char(s[end])) ++end;
    if (end > pos + 1 && end < s.size() && s[end] == '}') {
      if (!visit(s.substr(pos + 1, end - pos - 1))) return;
      pos = s.find('{', end + 1);
    } else {
      pos = s.find('{', end);
    }
  }
}

// Longest token first; the table's order among tokens of the same length.
struct Ranks {
  std::array<std::uint8_t, kVarCount> var_of_rank{};
  std::array<std::uint8_t, kVarCount> rank_of_var{};

  Ranks() {
    for (int i = 0; i < kVarCount; ++i) var_of_rank[i] = static_cast<std::uint8_t>(i);
    std::stable_sort(var_of_rank.begin(), var_of_rank.end(),
                     [](int a, int b) { return token_of(a).size() > token_of(b).size(); });
    for (int r = 0; r < kVarCount; ++r) rank_of_var[var_of_rank[r]] = static_cast<std::uint8_t>(r);
  }
};

const Ranks& ranks() {
  static const Ranks instance;
  return instance;
}

// Bit r set: the text holds the token of rank r.
std::uint64_t tokens_present(std::string_view text) {
  static_assert(kVarCount <= 64);
  const Ranks& r = ranks();
  std::uint64_t present = 0;
  for_each_token(text, [&](std::string_view name) {
    int var = find_variable(name);
    if (var >= 0) present |= std::uint64_t{1} << r.rank_of_var[var];
    return true;
  });
  return present;
}

// Whether a token could now span the spot where the text written so far meets the rest: only
// when "{" and name characters end the written text (what was just written being name characters
// too) and name characters and "}" begin the rest. No token spanned the spot before, since it
// held the replaced token's braces. The written text only grows, so it is looked at once.
class JoinCheck {
 public:
  bool spans(std::string_view written, std::string_view rest) {
    for (; checked_ < written.size(); ++checked_) {
      if (!is_name_char(written[checked_])) last_break_ = checked_ + 1;
    }
    if (last_break_ == 0 || written[last_break_ - 1] != '{') return false;
    std::size_t right = 0;  // stops at the next replaced token's "{" at the latest
    while (right < rest.size() && is_name_char(rest[right])) ++right;
    return right < rest.size() && rest[right] == '}';
  }

 private:
  std::size_t checked_ = 0;
  std::size_t last_break_ = 0;  // one past the last character that is not a name character
};

enum class Inserted { kNoToken, kNameChars, kBraces };

// What inserting `value` can do to the set of tokens in the text: a value with a brace may hold
// or complete tokens; a value of name characters only (or none) may join the text around it into
// one; any other value, holding a character that is neither, cannot be part of a token.
Inserted classify(std::string_view value) {
  bool name_chars = true;
  for (char c : value) {
    if (c == '{' || c == '}') return Inserted::kBraces;
    name_chars = name_chars && is_name_char(c);
  }
  return name_chars ? Inserted::kNameChars : Inserted::kNoToken;
}

// Every non-overlapping occurrence, left to right; the inserted text is never searched again.
// Linear in the text, so a long rule from a request cannot make it quadratic. Returns whether a
// new token may have formed around an insertion.
bool replace_all(std::string& text, std::string_view token, std::string_view value, Inserted kind) {
  std::size_t pos = text.find(token);
  if (pos == std::string::npos) return false;
  std::string out;
  out.reserve(text.size() + (value.size() > token.size() ? 4 * value.size() : 0));
  const std::string_view source = text;
  JoinCheck join;
  bool joined = false;
  std::size_t start = 0;
  while (pos != std::string::npos) {
    out.append(source.substr(start, pos - start));
    out.append(value);
    start = pos + token.size();
    if (kind == Inserted::kNameChars && !joined) joined = join.spans(out, source.substr(start));
    pos = source.find(token, start);
  }
  out.append(source.substr(start));
  text.swap(out);
  return joined;
}

// Removes every non-overlapping occurrence in place, in one pass.
bool erase_all(std::string& text, std::string_view pattern) {
  std::size_t pos = text.find(pattern);
  if (pos == std::string::npos) return false;
  JoinCheck join;
  bool joined = false;
  std::size_t written = pos;  // text[0, written) is final
  std::size_t read = pos + pattern.size();
  while (true) {
    const std::string_view view = text;
    if (!joined) joined = join.spans(view.substr(0, written), view.substr(read));
    const std::size_t next = text.find(pattern, read);
    const std::size_t stop = next == std::string::npos ? text.size() : next;
    std::char_traits<char>::move(text.data() + written, text.data() + read, stop - read);
    written += stop - read;
    if (next == std::string::npos) break;
    read = next + pattern.size();
  }
  text.resize(written);
  return joined;
}

// For an empty value: for each separator in order, every separator + token, then every
// token + separator, is removed. Returns whether a new token may have formed at a removal.
bool remove_joined_separators(std::string& text, std::string_view token) {
  bool touches = false;
  for (std::size_t pos = text.find(token); pos != std::string::npos && !touches;
       pos = text.find(token, pos + 1)) {
    std::size_t after = pos + token.size();
    touches = (pos > 0 && is_separator(text[pos - 1])) || (after < text.size() && is_separator(text[after]));
  }
  if (!touches) return false;  // then none of the removals below would find anything
  bool joined = false;
  char buffer[64];
  std::memcpy(buffer + 1, token.data(), token.size());
  for (char sep : kSeparators) {
    buffer[0] = sep;
    joined = erase_all(text, std::string_view(buffer, token.size() + 1)) || joined;
    std::memcpy(buffer, token.data(), token.size());
    buffer[token.size()] = sep;
    joined = erase_all(text, std::string_view(buffer, token.size() + 1)) || joined;
    std::memcpy(buffer + 1, token.data(), token.size());
  }
  return joined;
}

bool value_empty(std::string_view name, WorkValues& values) {
  int var = find_variable(name);
  return var < 0 || values.get(var).empty();
}

// Optional sections: "[...]" with exactly one token whose value is empty vanishes, with the plain
// separator just before it when the section is followed by the end, a separator or "/". Only
// innermost pairs are sections; their enclosing brackets stay as text. Iterative, so deeply
// nested brackets in a request cannot exhaust the stack.
std::string resolve_optional(std::string_view text, WorkValues& values) {
  const std::size_t n = text.size();
  std::vector<std::size_t> close(n, 0);  // position of "[" → its "]"; 0: not paired
  std::vector<bool> nests(n, false);     // position of "[" → the pair contains another pair
  std::vector<std::size_t> open;
  for (std::size_t i = 0; i < n; ++i) {
    if (text[i] == '[') {
      open.push_back(i);
    } else if (text[i] == ']' && !open.empty()) {
      close[open.back()] = i;
      open.pop_back();
      if (!open.empty()) nests[open.back()] = true;
    }
  }

  struct Level {
    std::size_t end;       // the enclosing "]", or n
    std::size_t trailing;  // plain separators copied last at this level, one piece each
  };
  std::vector<Level> levels{{n, 0}};
  std::string out;
  out.reserve(n);
  std::size_t pos = 0;
  while (true) {
    if (pos == levels.back().end) {
      if (levels.size() == 1) break;
      out.push_back(']');
      levels.pop_back();
      levels.back().trailing = 0;
      ++pos;
      continue;
    }
    const char c = text[pos];
    const std::size_t j = c == '[' ? close[pos] : 0;
    if (j == 0) {
      out.push_back(c);
      levels.back().trailing = is_separator(c) ? levels.back().trailing + 1 : 0;
      ++pos;
      continue;
    }
    if (nests[pos]) {
      out.push_back('[');
      levels.push_back({j, 0});
      ++pos;
      continue;
    }
    Level& level = levels.back();
    const std::string_view inner = text.substr(pos + 1, j - pos - 1);
    int tokens = 0;
    std::string_view name;
    for_each_token(inner, [&](std::string_view found) {
      if (++tokens == 1) name = found;
      return tokens < 2;
    });
    if (tokens == 0) {
      out.append(text.substr(pos, j - pos + 1));
      level.trailing = 0;
    } else if (tokens == 1 && value_empty(name, values)) {
      const bool then_break = j + 1 == level.end || is_separator(text[j + 1]) || text[j + 1] == '/';
      if (then_break && level.trailing > 0) {
        out.pop_back();
        --level.trailing;
      }
    } else {
      out.append(inner);
      level.trailing = 0;
    }
    pos = j + 1;
  }
  return out;
}

void expand_special_folders(std::string& text, WorkValues& values) {
  if (text.find("folder") == std::string::npos) return;  // every special folder's token holds it
  for (auto var : naming_detail::kSpecialFolders) {
    const std::string_view token = token_of(var);
    if (text.find(token) == std::string::npos) continue;
    const std::string& fragment = values.get(var);
    if (fragment.find('[') == std::string::npos) {
      replace_all(text, token, fragment, Inserted::kBraces);
    } else {
      replace_all(text, token, resolve_optional(fragment, values), Inserted::kBraces);
    }
  }
}

void substitute_variables(std::string& text, WorkValues& values) {
  const Ranks& r = ranks();
  std::string cleaned;
  std::uint64_t present = tokens_present(text);
  for (int rank = 0; rank < kVarCount; ++rank) {
    const std::uint64_t pending = present >> rank;
    if (pending == 0) break;
    rank += std::countr_zero(pending);
    const int var = r.var_of_rank[rank];
    const std::string_view token = token_of(var);
    const std::string& raw = values.get(var);
    bool joined = raw.empty() && remove_joined_separators(text, token);
    std::string_view value = raw;
    if (is_cleaned(var)) {
      cleaned = sanitize_component(raw, kValueLimit);
      value = cleaned;
    }
    const Inserted kind = classify(value);
    joined = replace_all(text, token, value, kind) || joined;
    // Scanning again is needed only when the text may hold a token it did not hold before.
    if (joined || kind == Inserted::kBraces) {
      present = tokens_present(text);
    } else {
      present &= ~(std::uint64_t{1} << rank);
    }
  }
}

// Splits at "/" and "\", drops empty, "." and ".." parts, cleans each part; the result is never
// absolute and never climbs out of its root.
std::string clean_path(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  std::size_t start = 0;
  while (start <= text.size()) {
    std::size_t end = start;
    while (end < text.size() && text[end] != '/' && text[end] != '\\') ++end;
    const std::string_view part = trim_view(text.substr(start, end - start));
    start = end + 1;
    if (part.empty() || part == "." || part == "..") continue;
    std::string clean = sanitize_component(part, kValueLimit);
    if (clean == "." || clean == "..") continue;
    if (!out.empty()) out.push_back('/');
    out += clean;
  }
  if (out.empty()) throw ValueError("命名规则渲染结果为空");
  return out;
}

void strip_trailing_fillers(std::string& s) {
  while (!s.empty() && (s.back() == ' ' || s.back() == '.' || s.back() == '_' || s.back() == '-'))
    s.pop_back();
}

long long char_count(std::string_view s) { return static_cast<long long>(text::length(s)); }

// Shortens the file name first (keeping the id), then folders from the innermost outwards. The
// excess is kept up to date part by part, so a path of many folders stays linear.
void limit_length(std::string& path, std::string_view id, std::string_view ext, long long limit) {
  const std::size_t ext_bytes = ext.empty() ? 0 : ext.size() + 1;
  if (static_cast<long long>(path.size() + ext_bytes) <= limit) return;  // characters ≤ bytes
  long long e = char_count(path) + (ext.empty() ? 0 : char_count(ext) + 1) - limit;
  if (e <= 0) return;
  std::vector<std::string> parts;
  for (std::size_t start = 0;;) {
    std::size_t slash = path.find('/', start);
    parts.emplace_back(path.substr(start, slash - start));
    if (slash == std::string::npos) break;
    start = slash + 1;
  }

  std::string& name = parts.back();
  const long long id_chars = char_count(id);
  const long long name_chars = char_count(name);
  if (name_chars > id_chars) {
    name = text::cut(name, static_cast<std::size_t>(std::max(id_chars, name_chars - e)));
    strip_trailing_fillers(name);
    if (!id.empty() && name.find(id) == std::string::npos) {
      std::string tail = "-" + std::string(id) + std::string(kEllipsis);
      const long long tail_chars = char_count(tail);
      const long long kept_chars = char_count(name);
      const auto head = static_cast<std::size_t>(std::max(kept_chars - tail_chars, 0LL));
      name = text::cut(name, head) + tail;
    }
    if (name.empty()) name = "_";  // only possible for a work without an id
    e += char_count(name) - name_chars;
  }
  for (std::size_t k = parts.size() - 1; k-- > 0 && e > 0;) {
    std::string& folder = parts[k];
    const long long folder_chars = char_count(folder);
    if (folder_chars <= static_cast<long long>(kFolderKeep)) continue;
    const long long drop = std::min(e + 1, folder_chars - static_cast<long long>(kFolderKeep));
    folder = text::cut(folder, static_cast<std::size_t>(folder_chars - drop));
    strip_trailing_fillers(folder);
    folder += kEllipsis;
    e += char_count(folder) - folder_chars;
  }
  path.clear();
  for (const auto& part : parts) {
    if (!path.empty()) path.push_back('/');
    path += part;
  }
}

bool ends_with_extension(std::string_view path, std::string_view ext) {
  if (path.size() < ext.size() + 1) return false;
  const std::string_view tail = path.substr(path.size() - ext.size() - 1);
  if (tail.front() != '.') return false;
  const bool ascii =
      std::all_of(tail.begin(), tail.end(), [](char c) { return static_cast<unsigned char>(c) < 0x80; }) &&
      std::all_of(ext.begin(), ext.end(), [](char c) { return static_cast<unsigned char>(c) < 0x80; });
  if (ascii) return text::ascii_lower(tail.substr(1)) == text::ascii_lower(ext);
  const std::string lower_path = text::lower(path);
  const std::string lower_ext = "." + text::lower(ext);
  return lower_path.ends_with(lower_ext);
}

}  // namespace

std::vector<std::pair<std::string, std::string>> Naming::context(const Json& work, long long index,
                                                                 const std::string& task_date) const {
  WorkValues values(settings_, work, index, task_date);
  std::vector<std::pair<std::string, std::string>> out;
  out.reserve(kVarCount);
  for (int var = 0; var < kVarCount; ++var) out.emplace_back(std::string(token_of(var)), values.get(var));
  return out;
}

std::string Naming::render(const std::string& rule, const Json& work, long long index, const std::string& ext,
                           const std::string& task_date) const {
  std::string text(trim_view(rule));
  if (text.empty()) throw ValueError("命名规则为空");
  text.reserve(std::max<std::size_t>(text.size() * 2, 128));
  WorkValues values(settings_, work, index, task_date);
  if (text.find('[') != std::string::npos) text = resolve_optional(text, values);
  expand_special_folders(text, values);
  substitute_variables(text, values);
  std::string path = clean_path(text);

  std::string_view extension = ext;
  while (!extension.empty() && extension.front() == '.') extension.remove_prefix(1);
  limit_length(path, values.get(naming_detail::kId), extension, values.max_filename_len());
  if (!extension.empty() && !ends_with_extension(path, extension)) {
    path.push_back('.');
    path += extension;
  }
  return path;
}

Json Naming::preview(const std::string& rule, const Json& work, long long index,
                     const std::string& ext) const {
  Json warnings = Json::array();
  for_each_token(rule, [&](std::string_view name) {
    if (find_variable(name) < 0) warnings.push_back("未知变量 {" + std::string(name) + "} 会原样保留");
    return true;
  });
  Json result = Json::object();
  try {
    std::string path = render(rule, work, index, ext);
    const auto slash = path.rfind('/');
    result["ok"] = true;
    result["path"] = path;
    result["dir"] = slash == std::string::npos ? std::string() : path.substr(0, slash);
    result["filename"] = slash == std::string::npos ? path : path.substr(slash + 1);
  } catch (const ValueError& e) {
    result["ok"] = false;
    result["error"] = e.what();
  }
  result["warnings"] = std::move(warnings);
  return result;
}

void Naming::validate_rule(const std::string& rule) const {
  if (trim_view(rule).empty()) throw ApiError("命名规则不能为空", 400);
  Json checked = preview(rule, sample_work());
  if (!checked["ok"].get<bool>()) throw ApiError("命名规则无效：" + checked["error"].get<std::string>(), 400);
}

}  // namespace nimbrel
