// Naming rules as a user types them, rendered against works as pixiv describes them: a rule and a
// work either give a relative path that stays inside the download folder, or a clear refusal.
//
// Input: the rule, the file extension, a task date and a page index on the first four lines; the
// rest is the work's JSON (the built-in sample work when it is not an object). Extensions come
// from our own table in every caller (an image URL's is one of four), so one outside that table
// reads as none.
#include "naming/naming.hpp"

#include <algorithm>
#include <iterator>
#include <string>

#include "core/errors.hpp"
#include "fuzz_support.hpp"
#include "settings/settings.hpp"

namespace {

constexpr std::string_view kExtensions[] = {"",     ".jpg",  ".png",  ".gif",  ".webp", ".zip",
                                            ".mp4", ".webm", ".apng", ".epub", ".txt",  "jpg"};

// Rendered paths are joined to the download root: nothing may climb out of it or start at a root.
bool stays_inside(const std::string& path) {
  if (path.empty() || path.front() == '/' || path.find('\\') != std::string::npos) return false;
  std::size_t start = 0;
  while (start <= path.size()) {
    const std::size_t end = std::min(path.find('/', start), path.size());
    const std::string_view part(path.data() + start, end - start);
    if (part.empty() || part == "." || part == "..") return false;
    start = end + 1;
  }
  return true;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace nimbrel;
  static Settings settings(fuzz::scratch_folder() / "naming-settings.json",
                           fuzz::scratch_folder() / "backups");
  static const Naming naming(settings);

  std::string_view rest = fuzz::text_of(data, size);
  const std::string rule(fuzz::take_line(rest));
  const std::string_view ext_line = fuzz::take_line(rest);
  const std::string ext(std::find(std::begin(kExtensions), std::end(kExtensions), ext_line) ==
                                std::end(kExtensions)
                            ? std::string_view()
                            : ext_line);
  const std::string task_date(fuzz::take_line(rest));
  const std::string index_text(fuzz::take_line(rest));
  long long index = 0;
  for (char c : index_text.substr(0, 6)) index = c >= '0' && c <= '9' ? index * 10 + (c - '0') : index;
  Json work = parse_json(rest);
  if (!work.is_object()) work = Naming::sample_work();

  try {
    fuzz::check(stays_inside(naming.render(rule, work, index, ext, task_date)));
  } catch (const ValueError&) {
  }
  const Json preview = naming.preview(rule, work, index, ext);
  fuzz::check(preview["ok"].is_boolean());
  try {
    naming.validate_rule(rule);
  } catch (const ApiError&) {
  }
  format_date(task_date, rule);
  fuzz::check(sanitize_component(rest).size() <= 180 * 4);
  remove_emoji(rest);
  return 0;
}
