#pragma once
// Ugoira (pixiv animations): a ZIP archive of still frames plus a list of frame delays, stored as
// the archive itself or converted into one animated file by an FFmpeg child process.
// download_ugoira (work_job.hpp) is the entry point; the pieces below are its steps.
#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

#include "core/json.hpp"

namespace nimbrel {

class Settings;

// How long one conversion may run before it is killed.
inline constexpr double kFfmpegTimeoutSeconds = 600;

// "mp4", "webm", "gif", "apng", "webp" or "zip" for a requested format ("ugoira" is "zip",
// anything unknown "webm").
std::string ugoira_format(std::string_view requested);

// The CRF of the setting `ugoira_crf`.
int ugoira_crf(const Settings& settings);

// The FFmpeg program: found on the search path, else the bare name.
std::string ffmpeg_program();

// FFmpeg's concat list for the metadata's `frames` ({file, delay in ms}) extracted into
// `frames_dir`: absolute quoted paths, durations in seconds with four decimals (40 ms for a delay
// that is 0 or missing, at least 0.01 s), the last file named twice so its duration counts.
std::string ugoira_frame_list(const Json& frames, const std::filesystem::path& frames_dir);

// The whole command line for one format; throws std::runtime_error for an unknown one.
std::vector<std::string> ugoira_command(const std::string& ffmpeg, const std::filesystem::path& frame_list,
                                        const std::filesystem::path& dest, std::string_view format, int crf);

// Writes "frames.txt" into `frames_dir` and runs FFmpeg into `dest` (creating its folder). Fails
// for missing frames, a timeout, a non-zero exit or an empty result. Neither pause nor cancel
// stops a conversion that has begun.
void convert_ugoira(const Json& meta, const std::filesystem::path& frames_dir,
                    const std::filesystem::path& dest, std::string_view format, int crf,
                    double timeout_seconds = kFfmpegTimeoutSeconds);

}  // namespace nimbrel
