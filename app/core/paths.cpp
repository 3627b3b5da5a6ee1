/*
 * Normalizes relative path text and joins it to a root in two stages. safe_relpath works on the
 * text alone and refuses what could name a place outside. safe_join then resolves symbolic links
 * on disk and compares the real locations. Refusals are thrown as ValueError.
 */
#include "core/paths.hpp"

#include <system_error>
#include <vector>

#include "core/errors.hpp"
#include "core/text.hpp"

namespace fs = std::filesystem;

namespace nimbrel {

std::string safe_relpath(const Json& relpath) {
  if (!relpath.is_string()) throw ValueError("empty path");
  return safe_relpath(std::string_view(relpath.get_ref<const std::string&>()));
}

std::string safe_relpath(std::string_view relpath) {
  if (relpath.empty()) throw ValueError("empty path");
  if (relpath.find('\0') != std::string_view::npos) throw ValueError("NUL byte in path");
  std::string s(relpath);
  // Backslashes become separators before the split, so "a\..\b" is seen as three parts and
  // refused.
  std::replace(s.begin(), s.end(), '\\', '/');
  auto first = s.find_first_not_of('/');
  if (first == std::string::npos) throw ValueError("empty path");
  auto last = s.find_last_not_of('/');
  s = s.substr(first, last - first + 1);
  // Tested after the outer slashes are gone, so "/C:/x" is caught as well as "C:/x".
  if (s.size() >= 2 && s[1] == ':' && ((s[0] >= 'A' && s[0] <= 'Z') || (s[0] >= 'a' && s[0] <= 'z'))) {
    throw ValueError("absolute path not allowed");
  }
  std::string out;
  std::size_t start = 0;
  // Empty and "." parts are dropped: "a//./b" becomes "a/b". The last part sets start to size + 1,
  // which ends the loop.
  while (start <= s.size()) {
    auto end = s.find('/', start);
    if (end == std::string::npos) end = s.size();
    std::string_view part(s.data() + start, end - start);
    if (part == "..") throw ValueError("parent traversal not allowed");
    if (!part.empty() && part != ".") {
      if (!out.empty()) out.push_back('/');
      out.append(part);
    }
    start = end + 1;
  }
  if (out.empty()) throw ValueError("empty path");
  return out;
}

namespace {

fs::path resolved(const fs::path& p) {
  std::error_code ec;
  auto abs = fs::absolute(p, ec);
  if (ec) abs = p;
  // weakly_canonical accepts a path whose tail does not exist yet, as for a file about to be
  // created.
  auto canon = fs::weakly_canonical(abs, ec);
  return ec ? abs.lexically_normal() : canon;
}

bool is_within(const fs::path& candidate, const fs::path& root) {
  const auto& c = candidate.native();
  const auto& r = root.native();
  if (c == r) return true;
  fs::path::string_type prefix = r;
  // The closing separator keeps "/data/rootx" from counting as inside "/data/root".
  if (prefix.empty() || prefix.back() != fs::path::preferred_separator)
    prefix.push_back(fs::path::preferred_separator);
  return c.compare(0, prefix.size(), prefix) == 0;
}

}  // namespace

fs::path safe_join(const fs::path& root, std::string_view relpath) {
  std::string rel = safe_relpath(relpath);
  fs::path root_abs = resolved(root);
  fs::path dest = root_abs;
  std::size_t start = 0;
  while (start <= rel.size()) {
    auto end = rel.find('/', start);
    if (end == std::string::npos) end = rel.size();
    dest /= utf8_path(std::string_view(rel).substr(start, end - start));
    start = end + 1;
  }
  if (!is_within(resolved(dest.parent_path()), root_abs)) throw ValueError("path escapes download root");
  std::error_code ec;
  // symlink_status looks at the last component itself without following it; the parent check above
  // did not cover that component.
  if (fs::is_symlink(fs::symlink_status(dest, ec)) && !is_within(resolved(dest), root_abs)) {
    throw ValueError("symlink escapes download root");
  }
  return dest;
}

}  // namespace nimbrel
