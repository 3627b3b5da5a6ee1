/*
 * Recognises this program's temporary file names and deletes such files from given folders.
 * Deletion is best effort: a folder or file that cannot be handled is passed over and not counted,
 * and subfolders are not entered.
 */
#include "download/leftovers.hpp"

#include <cctype>

#include "core/paths.hpp"

namespace fs = std::filesystem;

namespace nimbrel {

bool is_temporary_name(std::string_view name) {
  std::string_view rest;
  if (name.starts_with(".part-")) {
    rest = name.substr(6);
  } else if (name.starts_with(".tmp-")) {
    rest = name.substr(5);
  } else {
    return false;
  }
  if (rest.size() < 6) return false;
  for (char c : rest.substr(0, 6)) {
    if (!std::isalnum(static_cast<unsigned char>(c))) return false;
  }
  const std::string_view ext = rest.substr(6);
  if (ext.empty()) return true;
  // One to five characters may follow the dot: ".part-Ab12Cd.webm" matches, ".part-Ab12Cd.tar.gz"
  // does not.
  if (ext.front() != '.' || ext.size() < 2 || ext.size() > 6) return false;
  for (char c : ext.substr(1)) {
    if (!std::isalnum(static_cast<unsigned char>(c))) return false;
  }
  return true;
}

std::size_t remove_leftover_temporaries(const fs::path& root, const std::vector<std::string>& folders) {
  std::size_t removed = 0;
  for (const auto& folder : folders) {
    fs::path dir;
    try {
      dir = folder == "." ? root : safe_join(root, folder);
    } catch (const std::exception&) {
      continue;
    }
    std::error_code ec;
    for (fs::directory_iterator it(dir, ec), end; !ec && it != end; it.increment(ec)) {
      if (!is_temporary_name(path_text(it->path().filename()))) continue;
      // The type check and the removal have their own error codes, because `ec` ends the loop and
      // one stubborn file should not keep the rest from being removed.
      std::error_code type_ec;
      if (!it->is_regular_file(type_ec)) continue;
      std::error_code remove_ec;
      if (fs::remove(it->path(), remove_ec)) ++removed;
    }
  }
  return removed;
}

}  // namespace nimbrel
