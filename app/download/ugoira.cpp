#include "download/ugoira.hpp"

#include <algorithm>
#include <charconv>
#include <optional>
#include <stdexcept>
#include <system_error>

#include "core/files.hpp"
#include "core/values.hpp"
#include "core/zip.hpp"
#include "download/media_files.hpp"
#include "download/task_options.hpp"
#include "download/task_run.hpp"
#include "download/work_job.hpp"
#include "pixiv/client.hpp"
#include "pixiv/web_api.hpp"
#include "platform/process.hpp"
#include "settings/settings.hpp"
#include "settings/settings_schema.hpp"

namespace fs = std::filesystem;

namespace nimbrel {

namespace {

constexpr std::string_view kEvenSize = "scale=trunc(iw/2)*2:trunc(ih/2)*2";
constexpr std::size_t kErrorTailChars = 400;

// Inside single quotes a quote is written as quote, backslash, quote, quote.
std::string concat_quoted(const std::string& path) {
  std::string out = "'";
  for (char c : path) {
    if (c == '\'') {
      out += "'\\''";
    } else {
      out.push_back(c);
    }
  }
  out.push_back('\'');
  return out;
}

std::string seconds_text(double seconds) {
  char buf[32];
  auto [end, ec] = std::to_chars(buf, buf + sizeof buf, seconds, std::chars_format::fixed, 4);
  return ec == std::errc() ? std::string(buf, end) : std::string("0.0400");
}

std::string frame_file(const Json& frame) {
  return frame.is_object() ? as_text(frame.value("file", Json(""))) : std::string();
}

// The frame's file as a path below the frames folder, or nothing for a name that leaves it or that
// holds a line break (which would end its line in the frame list and start a directive of its own).
std::optional<fs::path> frame_path(const fs::path& frames_dir, const std::string& file) {
  if (std::any_of(file.begin(), file.end(), [](char c) { return static_cast<unsigned char>(c) < 0x20; })) {
    return std::nullopt;
  }
  const fs::path rel = utf8_path(file).lexically_normal();
  if (file.empty() || rel.is_absolute() || rel.empty() || *rel.begin() == ".." || rel == ".")
    return std::nullopt;
  return frames_dir / rel;
}

// The last `n` characters (code points) of `s`.
std::string tail_chars(const std::string& s, std::size_t n) {
  std::size_t pos = s.size();
  std::size_t count = 0;
  while (pos > 0 && count < n) {
    --pos;
    if ((static_cast<unsigned char>(s[pos]) & 0xC0) != 0x80) ++count;
  }
  return s.substr(pos);
}

constexpr std::string_view kNoSpace = "No space left on device";

std::string conversion_failure(const std::string& error_output) {
  std::string message = "ffmpeg 转换失败：";
  if (error_output.find(kNoSpace) != std::string::npos) message += "磁盘空间不足：";
  return message + tail_chars(error_output, kErrorTailChars);
}

}  // namespace

std::string ugoira_format(std::string_view requested) {
  if (requested == "ugoira") return "zip";
  for (std::string_view known : {"mp4", "webm", "gif", "apng", "webp", "zip"}) {
    if (requested == known) return std::string(known);
  }
  return "webm";
}

// A setting of 0 converts with the default quality, not losslessly: 0 is what an unset value reads
// as in older settings files.
int ugoira_crf(const Settings& settings) {
  const long long crf = settings.int_setting("ugoira_crf");
  return static_cast<int>(crf == 0 ? setting_key("ugoira_crf").fallback.get<long long>() : crf);
}

std::string ffmpeg_program() {
#ifdef _WIN32
  return find_program("ffmpeg.exe");
#else
  return find_program("ffmpeg");
#endif
}

std::string ugoira_frame_list(const Json& frames, const fs::path& frames_dir) {
  const fs::path folder = fs::absolute(frames_dir);
  std::string out;
  std::string last;
  for (const auto& frame : frames) {
    const std::string file = frame_file(frame);
    long long delay = frame.is_object() ? to_int(frame.value("delay", Json(0)), 0) : 0;
    if (delay == 0) delay = 40;
    const double seconds = std::max(static_cast<double>(delay) / 1000.0, 0.01);
    last = "file " + concat_quoted(path_text(folder / utf8_path(file))) + "\n";
    out += last;
    out += "duration " + seconds_text(seconds) + "\n";
  }
  // The concat demuxer gives the last entry's duration only when another entry follows it.
  out += last;
  return out;
}

std::vector<std::string> ugoira_command(const std::string& ffmpeg, const fs::path& frame_list,
                                        const fs::path& dest, std::string_view format, int crf) {
  std::vector<std::string> cmd = {
      ffmpeg, "-hide_banner", "-loglevel",          "error", "-y", "-f", "concat", "-safe",
      "0",    "-i",           path_text(frame_list)};
  const std::string scale(kEvenSize);
  const std::string crf_text = std::to_string(crf);
  std::vector<std::string> args;
  if (format == "mp4") {
    args = {"-vf",  scale,    "-c:v",     "libx264", "-preset",   "veryfast",
            "-crf", crf_text, "-pix_fmt", "yuv420p", "-movflags", "+faststart"};
  } else if (format == "webm") {
    args = {"-vf", scale, "-c:v", "libvpx-vp9", "-crf", crf_text, "-b:v", "0", "-pix_fmt", "yuv420p"};
  } else if (format == "gif") {
    args = {"-vf", scale + ",split[a][b];[a]palettegen[p];[b][p]paletteuse", "-loop", "0"};
  } else if (format == "apng") {
    args = {"-vf", scale, "-plays", "0", "-f", "apng"};
  } else if (format == "webp") {
    const int quality = clamp(100 - crf, 1, 100);
    args = {"-vf",          scale,       "-loop", "0",    "-c:v",
            "libwebp_anim", "-lossless", "0",     "-q:v", std::to_string(quality)};
  } else {
    throw std::runtime_error("不支持的动图格式：" + std::string(format));
  }
  cmd.insert(cmd.end(), args.begin(), args.end());
  cmd.push_back(path_text(dest));
  return cmd;
}

void convert_ugoira(const Json& meta, const fs::path& frames_dir, const fs::path& dest,
                    std::string_view format, int crf, double timeout_seconds) {
  const Json frames = meta.is_object() ? meta.value("frames", Json::array()) : Json::array();
  if (!frames.is_array() || frames.empty()) throw std::runtime_error("动图没有帧数据");
  for (const auto& frame : frames) {
    const std::string file = frame_file(frame);
    const auto path = frame_path(frames_dir, file);
    std::error_code ec;
    if (!path || !fs::is_regular_file(*path, ec)) throw std::runtime_error("缺少动图帧：" + file);
  }

  const fs::path list = frames_dir / "frames.txt";
  atomic_write_bytes(list, ugoira_frame_list(frames, frames_dir));
  // FFmpeg writes beside the destination and the result moves into place only once it is whole:
  // a conversion cut off (a failure, a full disk, a kill) leaves nothing that a later run would
  // take for a finished file.
  PartOutput output(dest);
  const auto cmd = ugoira_command(ffmpeg_program(), fs::absolute(list), output.path(), format, crf);

  const ProcessResult result = run_process(cmd, timeout_seconds);
  if (result.timed_out) {
    throw std::runtime_error("ffmpeg 转换超时：" + std::to_string(static_cast<long long>(timeout_seconds)) +
                             " 秒内没有完成");
  }
  // FFmpeg reports a write that failed while closing its output (a full disk, typically) and
  // still exits 0, leaving a cut file: an error it printed fails the conversion too.
  const bool reported_error =
      result.err.find("Error ") != std::string::npos || result.err.find(kNoSpace) != std::string::npos;
  if (result.exit_code != 0 || reported_error || !file_exists_nonempty(output.path())) {
    throw std::runtime_error(conversion_failure(result.err));
  }
  try {
    output.commit();
  } catch (const std::system_error& e) {
    const bool full = e.code() == std::errc::no_space_on_device;
    throw std::runtime_error(conversion_failure(full ? std::string(kNoSpace) : std::string(e.what())));
  }
}

void download_ugoira(WorkJob& job, const Json& work) {
  const Settings& settings = job.settings();
  TaskRun& run = job.run();
  const std::string id = as_text(work.value("id", Json("")));
  PixivApi api(job.client());
  const Json meta = api.ugoira_meta(id, run.abort_check());

  const std::string format = ugoira_format(option_text(job.options(), "ugoira_format", settings));
  // One animation is one file: page numbers and multi-image folders of the rule do not apply.
  Json single = work;
  single["page_count"] = 1;
  const fs::path dest = job.destination(single, 0, "." + format);

  if (!task_switch(job.options(), "overwrite") && file_exists_nonempty(dest)) {
    job.register_file(dest, file_size_or_zero(dest), false);
    return;
  }
  const std::string src = meta.is_object() ? as_text(meta.value("src", Json(""))) : std::string();
  if (src.empty()) throw std::runtime_error("动图缺少 zip 地址");

  ScratchFolder scratch("ugoira-");
  const fs::path archive = scratch.path() / "ugoira.zip";
  job.client().save_url(src, archive, job.referer(), run.abort_check());

  if (format == "zip") {
    fileio::make_folders(dest.parent_path());
    move_replacing(archive, dest);
    job.register_file(dest, file_size_or_zero(dest), true);
    return;
  }

  const fs::path frames = scratch.path() / "frames";
  extract_zip(archive, frames);
  convert_ugoira(meta, frames, dest, format, ugoira_crf(settings));
  job.register_file(dest, file_size_or_zero(dest), true);

  if (option_bool(job.options(), "ugoira_keep_zip", settings)) {
    fs::path kept = dest;
    kept.replace_extension(".zip");
    copy_replacing(archive, kept);
    job.register_file(kept, file_size_or_zero(kept), true);
  }
}

}  // namespace nimbrel
