// PixivClient::save_url: downloads stream to disk through a temporary file, so a reader of `dest`
// sees the old file or the whole new one, never a part.
#include <cerrno>
#include <system_error>

#include "core/files.hpp"
#include "core/logger.hpp"
#include "pixiv/backoff.hpp"
#include "pixiv/client.hpp"
#include "pixiv/client_call.hpp"
#include "pixiv/curl_handle.hpp"
#include "pixiv/errors.hpp"
#include "pixiv/reply_body.hpp"
#include "pixiv/transport_errors.hpp"

namespace fs = std::filesystem;

namespace nimbrel {
namespace {

// A ".part-" file in the destination's folder: closed exactly once, and removed unless it was
// renamed into place.
class PartFile {
 public:
  explicit PartFile(const fs::path& folder) {
    fd_ = fileio::create_temp(folder, ".part-", "", path_);
    if (fd_ < 0) throw_errno("mkstemp");
    // Downloads are the user's files, not the server's secrets: the usual mode, not owner-only.
    if (!fileio::share_with_others(fd_)) throw_errno("fchmod");
  }
  ~PartFile() {
    close_fd();
    if (!path_.empty()) {
      std::error_code ec;
      fs::remove(path_, ec);
    }
  }
  PartFile(const PartFile&) = delete;
  PartFile& operator=(const PartFile&) = delete;

  void write(std::string_view chunk) {
    while (!chunk.empty()) {
      const long long n = fileio::write(fd_, chunk.data(), chunk.size());
      if (n < 0) throw_errno("write");
      chunk.remove_prefix(static_cast<std::size_t>(n));
      written_ += static_cast<std::uint64_t>(n);
    }
  }

  // Forces the data to disk before the rename makes it visible.
  void finish() {
    if (!fileio::sync(fd_)) throw_errno("fsync");
    if (!fileio::close(std::exchange(fd_, -1))) throw_errno("close");
  }

  void rename_to(const fs::path& dest) {
    fileio::replace(path_, dest);
    path_.clear();
  }

  std::uint64_t written() const { return written_; }

 private:
  void close_fd() {
    if (fd_ >= 0) fileio::close(std::exchange(fd_, -1));
  }

  int fd_ = -1;
  fs::path path_;
  std::uint64_t written_ = 0;
};

}  // namespace

std::uint64_t PixivClient::save_url(const std::string& url, const fs::path& dest, const std::string& referer,
                                    const AbortCheck& abort) {
  const fs::path folder = dest.has_parent_path() ? dest.parent_path() : fs::path(".");
  CallSettings call;
  try {
    fileio::make_folders(folder);
    call = read_settings(std::nullopt, std::nullopt);
  } catch (const std::system_error& e) {
    throw PixivError(std::string("图片下载失败：") + e.what(), 0, url);
  }
  if (call.retries <= 0) call.retries = 3;

  AttemptRequest attempt{url,  referer_or_default(referer), false, call.cookie, call.proxy, call.timeout,
                         abort};
  for (int tries = 0;;) {
    if (aborted(abort)) throw PixivError("已取消", 0, url);
    Cooldown::Pass pass = admit(abort, url, true);

    bool http_retry = false;  // a retryable status with retries left, Retry-After honoured
    std::optional<std::string> retry_after;
    std::string failure;
    FailureReason reason = FailureReason::unknown;
    try {
      PartFile part(folder);
      AttemptReply reply = perform_attempt(attempt, [&part](std::string_view chunk) { part.write(chunk); });
      if (reply.status >= 200 && reply.status <= 299) {
        pass.answered();
        part.finish();
        if (part.written() == 0) throw PixivError("下载内容为空", 0, url);
        part.rename_to(dest);
        return part.written();
      }
      const std::string text = error_text(decode_body(std::move(reply.error_body), reply.content_encoding));
      if (is_rate_limit(reply.status, text)) {
        pass.rate_limited(reply.retry_after);
        if (!abort) throw_cooling_down(cooldown_.remaining_seconds(), url);
        continue;
      }
      pass.answered();
      if (!is_retryable_status(reply.status) || tries >= call.retries) {
        throw PixivError(text.empty() ? "图片下载失败 HTTP " + std::to_string(reply.status) : text,
                         static_cast<int>(reply.status), url,
                         reply.status == 429 ? FailureReason::rate_limited : FailureReason::unknown);
      }
      http_retry = true;
      retry_after = reply.retry_after;
      failure = "HTTP " + std::to_string(reply.status);
    } catch (const MalformedRequest& e) {
      failure = e.what();
    } catch (const TransportFailure& e) {
      failure = e.what();
      reason = e.reason();
    } catch (const std::system_error& e) {
      failure = e.what();
    }

    if (!http_retry && (tries >= call.retries || aborted(abort))) {
      throw PixivError("图片下载失败：" + failure, 0, url, reason);
    }
    ++tries;
    const double delay = backoff_delay(tries, retry_after);
    logger().warning("下载失败（{}），{:.1f} 秒后第 {} 次重试：{}", failure, delay, tries, url);
    sleep_unless_aborted(timing_, delay, abort);
  }
}

}  // namespace nimbrel
