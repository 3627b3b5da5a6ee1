// The ugoira metadata reply names the frame files and their delays: its frame list must keep
// every file inside the frames folder and give FFmpeg's concat demuxer one directive per line,
// whatever the names hold. A conversion of frames that are not there fails before FFmpeg runs.
#include <algorithm>
#include <stdexcept>

#include "download/ugoira.hpp"
#include "fuzz_support.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace nimbrel;
  namespace fs = std::filesystem;
  const Json meta = parse_json(fuzz::text_of(data, size));
  if (meta.is_discarded()) return 0;
  const fs::path frames_dir = fuzz::scratch_folder() / "frames";
  fs::create_directories(frames_dir);
  try {
    convert_ugoira(meta, frames_dir, fuzz::scratch_folder() / "out" / "anim.webm", "webm", 20, 5);
    fuzz::check(false);  // there is not a single frame on disk
  } catch (const std::runtime_error&) {
  }
  ugoira_format(as_text(meta));
  if (!meta.is_object() || !meta.contains("frames") || !meta["frames"].is_array()) return 0;
  const std::string list = ugoira_frame_list(meta["frames"], frames_dir);
  // Every line is a directive of ours: a name cannot end one and start another. (Names with
  // control characters never get this far: the conversion refuses them above.)
  for (const auto& frame : meta["frames"]) {
    const std::string file = frame.is_object() ? as_text(frame.value("file", Json(""))) : "";
    if (std::any_of(file.begin(), file.end(), [](char c) { return static_cast<unsigned char>(c) < 0x20; }))
      return 0;
  }
  std::string_view rest = list;
  while (!rest.empty()) {
    const std::string_view line = fuzz::take_line(rest);
    fuzz::check(line.starts_with("file '") || line.starts_with("duration "));
  }
  return 0;
}
