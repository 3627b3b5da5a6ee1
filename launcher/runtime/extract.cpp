/*
 * Unpacks an archive into a folder, one entry at a time. The filter may drop or rename an entry,
 * and the path checks run after it, on the name that will really be written. A target that differs
 * from its entry is then streamed from the reader into a ReplacementFile and committed. An
 * exception partway leaves the files committed so far in place.
 */
#include "runtime/extract.hpp"

#include <zlib.h>

#include <algorithm>
#include <cctype>
#include <fstream>
#include <vector>

#include "errors.hpp"
#include "platform/platform.hpp"
#include "text.hpp"

namespace fs = std::filesystem;

namespace nimbrel::launcher {
namespace {

bool endsWith(const std::string& text, const std::string& suffix) {
  return text.size() >= suffix.size() &&
         text.compare(text.size() - suffix.size(), suffix.size(), suffix) == 0;
}

// True when `target` already holds exactly the entry's bytes with the wanted mode: rewriting it
// would change nothing (and a running server's executable is never touched).
bool alreadyThere(const fs::path& target, const ZipEntryInfo& entry, bool executable) {
  std::error_code error;
  const auto status = fs::status(target, error);
  // Type, size and mode are compared first because the CRC needs the whole file read. Any error
  // counts as "not there", which leads to a rewrite.
  if (error || !fs::is_regular_file(status) || fs::file_size(target, error) != entry.size || error)
    return false;
  if (((status.permissions() & fs::perms::owner_exec) != fs::perms::none) != executable) return false;
  std::ifstream in(target, std::ios::binary);
  if (!in) return false;
  std::vector<char> buffer(256 * 1024);
  uLong crc = crc32(0, nullptr, 0);
  while (in) {
    in.read(buffer.data(), static_cast<std::streamsize>(buffer.size()));
    // The last read usually comes up short and sets the fail state, so its bytes are taken from
    // gcount before the loop ends.
    const auto n = static_cast<std::size_t>(in.gcount());
    if (n > 0) crc = crc32(crc, reinterpret_cast<const Bytef*>(buffer.data()), static_cast<uInt>(n));
  }
  return in.eof() && crc == entry.crc;
}

// The entry's name for a message, which is C text: a NUL shows as "\0" instead of ending it.
std::string shownName(const std::string& name) {
  std::string out;
  for (char c : name) out += c == '\0' ? std::string("\\0") : std::string(1, c);
  return out;
}

}  // namespace

FilterResult zoneFilter(const std::string& name) {
  // Searching backwards from position 0 can match only at the start, which makes this a prefix
  // test.
  if (name.rfind("tzdata/", 0) == 0) return {name, true};
  return {name, false};
}

FilterResult ffmpegFilter(const std::string& name) {
  std::string trimmed = name;
  while (!trimmed.empty() && trimmed.back() == '/') trimmed.pop_back();
  const std::string last =
      trimmed.substr(trimmed.find_last_of('/') == std::string::npos ? 0 : trimmed.find_last_of('/') + 1);
  // "pkg/bin/FFMPEG.EXE" matches by its last element. If several entries match, they share one
  // target and the last one stays.
  if (lower(last) == "ffmpeg.exe") return {"bin/ffmpeg.exe", true};
  return {name, false};
}

// "a/./b//../c" gives "a/c", "/../x" gives "/x", "../x" stays as it is, and an empty name gives
// ".".
std::string cleanName(const std::string& name) {
  const bool rooted = !name.empty() && name[0] == '/';
  std::vector<std::string> kept;
  std::size_t start = 0;
  while (start <= name.size()) {
    std::size_t end = name.find('/', start);
    if (end == std::string::npos) end = name.size();
    const std::string element = name.substr(start, end - start);
    start = end + 1;
    if (element.empty() || element == ".") continue;
    if (element == "..") {
      // ".." removes the element before it. With nothing to remove, a relative name keeps it, so
      // that the caller can see the name climb, and a rooted name drops it.
      if (!kept.empty() && kept.back() != "..")
        kept.pop_back();
      else if (!rooted)
        kept.push_back("..");
      continue;
    }
    kept.push_back(element);
  }
  std::string out = rooted ? "/" : "";
  for (std::size_t i = 0; i < kept.size(); ++i) out += (i ? "/" : "") + kept[i];
  return out.empty() ? "." : out;
}

void extractZipBytes(Bytes archive, const fs::path& dir, const EntryFilter& filter, ZipOpener open) {
  auto reader = open(archive);
  const fs::path dest = platform::absolute(dir);
  const std::string destText = platform::toUtf8(dest);
  // The closing separator keeps a sibling such as "runtime-10" from passing as a path inside
  // "runtime-1".
  const std::string destPrefix = destText + platform::toUtf8(fs::path("/").make_preferred());
  for (std::size_t index = 0; index < reader->count(); ++index) {
    const ZipEntryInfo entry = reader->entry(index);
    std::string name = entry.name;
    // Done before any check, so that "..\x" is split and refused just like "../x".
    std::replace(name.begin(), name.end(), '\\', '/');
    if (endsWith(name, "/")) continue;  // a folder: folders are made as files need them
    if (filter) {
      FilterResult decided = filter(name);
      if (!decided.write) continue;
      name = decided.name;
    }
    const std::string clean = cleanName(name);
    // A NUL ends the name where the system reads it: "bin\0x" would write the file "bin", a name the
    // checks below never saw.
    if (clean == "." || clean.rfind("../", 0) == 0 || clean.rfind("/", 0) == 0 ||
        clean.find('\0') != std::string::npos) {
      throw LauncherError("非法压缩包路径: " + shownName(entry.name));
    }
    const fs::path target = (dest / platform::fromUtf8(clean).make_preferred()).lexically_normal();
    const std::string targetText = platform::toUtf8(target);
    // On Windows a name such as "C:/x" passes the checks above, yet joining it replaces `dest`
    // altogether. Comparing the final path catches that.
    if (targetText != destText && targetText.rfind(destPrefix, 0) != 0) {
      throw LauncherError("压缩包路径逃逸: " + entry.name);
    }
    // Skipped only after the checks, so a link with a bad name still refuses the archive.
    if (entry.symlink) continue;
    platform::makeFolders(target.parent_path());
    const bool executable =
        endsWith(lower(platform::toUtf8(target.filename())), ".exe") || entry.executableMode;
    if (alreadyThere(target, entry, executable)) continue;
    platform::ReplacementFile file(target, executable);
    // read throws on a damaged entry, so commit is not reached and the old file stays.
    reader->read(index, [&](const char* data, std::size_t size) { file.write(data, size); });
    file.commit();
  }
}

void extractZipAsset(const AssetLookup& assets, const std::string& name, const fs::path& dir,
                     const EntryFilter& filter) {
  auto bytes = assets(name);
  if (!bytes) throw LauncherError("open " + name + ": file does not exist");
  extractZipBytes(*bytes, dir, filter);
}

}  // namespace nimbrel::launcher
