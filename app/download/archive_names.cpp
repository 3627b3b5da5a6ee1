/*
 * Turns a file's relative path into a work id and a guessed kind. A name shaped like pixiv's own
 * is settled by its leading digits and needs no rule; another name loses its side-file ending and
 * is matched, folder included, against the naming rule. An XMP sidecar is first reduced to the
 * file it describes by a recursive call on the shorter path.
 */
#include "download/archive_names.hpp"

#include <array>
#include <cctype>

namespace nimbrel {
namespace {

bool is_digit(char c) { return c >= '0' && c <= '9'; }

// Returns `pos` itself when no digit stands there; pixiv_file_id reads that as "no id".
std::size_t digits_end(std::string_view s, std::size_t pos) {
  while (pos < s.size() && is_digit(s[pos])) ++pos;
  return pos;
}

std::string lower(std::string_view s) {
  std::string out(s);
  for (auto& c : out) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return out;
}

// The side files of a work carry the name of its first file with these endings
// (download/work_download.cpp), which the rule itself does not know.
constexpr std::array<std::string_view, 2> kSideSuffixes = {"_cover", "_description"};

long long guess_kind(std::string_view name, std::string_view ext) {
  const std::string lower_name = lower(name);
  const std::string lower_ext = lower(ext);
  if (lower_name.find("ugoira") != std::string::npos) return 2;
  if (lower_ext == "webm" || lower_ext == "mp4" || lower_ext == "apng") return 2;
  // A description is saved as text too; without this exception the side file of an illustration
  // would be guessed to be a novel.
  const bool description = lower_name.ends_with("_description");
  if ((lower_ext == "txt" && !description) || lower_ext == "epub") return 3;
  return 0;
}

}  // namespace

std::optional<std::string> pixiv_file_id(std::string_view name) {
  const std::size_t end = digits_end(name, 0);
  if (end == 0) return std::nullopt;
  const std::string_view rest = name.substr(end);
  // "_p0", "_p12_master1200", "_ugoira0", "_ugoira1920x1080", "_master1200" (an ugoira's frame
  // preview), "_square1200" and "_custom1200" (resized copies).
  const bool page = rest.starts_with("_p") && rest.size() > 2 && is_digit(rest[2]) &&
                    (digits_end(rest, 2) == rest.size() || rest[digits_end(rest, 2)] == '_' ||
                     rest[digits_end(rest, 2)] == '.');
  const bool other = rest.starts_with("_ugoira") || rest.starts_with("_master1200") ||
                     rest.starts_with("_square1200") || rest.starts_with("_custom1200");
  if (!page && !other) return std::nullopt;
  return std::string(name.substr(0, end));
}

std::optional<RecognisedFile> ArchiveNames::recognise(std::string_view rel_path) const {
  const std::size_t slash = rel_path.rfind('/');
  const std::string_view name = slash == std::string_view::npos ? rel_path : rel_path.substr(slash + 1);
  if (name.empty() || name.front() == '.') return std::nullopt;  // hidden and temporary files
  const std::size_t dot = name.rfind('.');
  const std::string_view ext =
      dot == std::string_view::npos || dot == 0 ? std::string_view() : name.substr(dot + 1);
  // For "a.gif.xmp" the stem is "a.gif", whose remaining dot marks the sidecar; the recursion
  // drops ".xmp" and reads "a.gif".
  std::string_view stem_name = ext.empty() ? name : name.substr(0, dot);
  // An XMP sidecar is named after its whole file ("a.gif.xmp"): it belongs to that file's work.
  if (lower(ext) == "xmp" && stem_name.find('.') != std::string_view::npos)
    return recognise(rel_path.substr(0, rel_path.size() - ext.size() - 1));

  if (auto id = pixiv_file_id(name)) return RecognisedFile{std::move(*id), guess_kind(stem_name, ext)};
  if (!rule_.usable()) return std::nullopt;
  // Must run before the ending is cut off, since guess_kind looks for "_description".
  const long long kind = guess_kind(stem_name, ext);
  for (auto suffix : kSideSuffixes) {
    // The strict size test keeps a name made of the ending alone from becoming empty.
    if (stem_name.size() > suffix.size() && stem_name.ends_with(suffix)) {
      stem_name.remove_suffix(suffix.size());
      break;
    }
  }
  // The folder goes back in front: "a/12_x_cover.jpg" is matched as "a/12_x".
  std::string stem(slash == std::string_view::npos ? std::string_view() : rel_path.substr(0, slash + 1));
  stem += stem_name;
  std::string id = rule_.match(stem);
  if (id.empty()) return std::nullopt;
  return RecognisedFile{std::move(id), kind};
}

}  // namespace nimbrel
