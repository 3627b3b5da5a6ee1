#include "thumbs/thumb_cache.hpp"

#include <curl/curl.h>

#include <algorithm>
#include <ctime>
#include <filesystem>
#include <memory>
#include <optional>

#include "core/config.hpp"
#include "core/errors.hpp"
#include "core/files.hpp"
#include "core/text.hpp"
#include "pixiv/client.hpp"
#include "pixiv/errors.hpp"
#include "platform/system.hpp"

namespace fs = std::filesystem;

namespace nimbrel {
namespace {

constexpr std::time_t kMaxAgeSeconds = 30 * 24 * 3600;

struct UrlDeleter {
  void operator()(CURLU* u) const { curl_url_cleanup(u); }
};

// One part of a URL as curl itself will read it, so the check and the fetch agree on the host.
std::optional<std::string> url_part(CURLU* url, CURLUPart part) {
  char* value = nullptr;
  if (curl_url_get(url, part, &value, 0) != CURLUE_OK || value == nullptr) return std::nullopt;
  std::string out(value);
  curl_free(value);
  return out;
}

std::string sha1_hex(const std::string& data) {
  static const char* kHex = "0123456789abcdef";
  std::string out;
  for (unsigned char b : sha1_digest(data)) {
    out.push_back(kHex[b >> 4]);
    out.push_back(kHex[b & 15]);
  }
  return out;
}

// What the proxy needs of an image URL, from one parse: whether it may be fetched and the
// extension its cache file takes.
struct ImageUrl {
  bool allowed = false;
  std::string ext = ".jpg";
};

ImageUrl inspect_image_url(const std::string& url) {
  ImageUrl out;
  // Blanks, control characters and backslashes are where URL parsers disagree; no image URL of
  // pixiv's has them.
  if (std::any_of(url.begin(), url.end(),
                  [](unsigned char c) { return c <= 0x20 || c == 0x7f || c == '\\'; })) {
    return out;
  }
  std::unique_ptr<CURLU, UrlDeleter> parsed(curl_url());
  if (curl_url_set(parsed.get(), CURLUPART_URL, url.c_str(), 0) != CURLUE_OK) return out;
  if (url_part(parsed.get(), CURLUPART_SCHEME).value_or("") != "https") return out;
  if (url_part(parsed.get(), CURLUPART_USER) || url_part(parsed.get(), CURLUPART_PASSWORD)) return out;
  std::string host = text::ascii_lower(url_part(parsed.get(), CURLUPART_HOST).value_or(""));
  const auto& hosts = config().image_hosts;
  out.allowed = std::any_of(hosts.begin(), hosts.end(),
                            [&](const std::string& allowed) { return text::ascii_lower(allowed) == host; });
  std::string path = url_part(parsed.get(), CURLUPART_PATH).value_or("");
  std::string ext = text::ascii_lower(path_text(fs::path(path).extension()));
  static const char* kKnown[] = {".jpg", ".jpeg", ".png", ".gif", ".webp"};
  if (std::find(std::begin(kKnown), std::end(kKnown), ext) != std::end(kKnown)) out.ext = ext;
  return out;
}

}  // namespace

bool is_allowed_image_url(const std::string& url) { return inspect_image_url(url).allowed; }

ThumbCache::ThumbCache(PixivClient& client, fs::path folder) : client_(client), folder_(std::move(folder)) {}

std::optional<ThumbCache::Image> ThumbCache::cached(const std::string& url) const {
  const ImageUrl image = inspect_image_url(url);
  if (!image.allowed) return std::nullopt;
  auto hit = read_if_fresh(cache_file(url, image.ext), kMaxAgeSeconds);
  if (!hit) return std::nullopt;
  return Image{std::move(*hit), image.ext};
}

fs::path ThumbCache::cache_file(const std::string& url, const std::string& ext) const {
  return folder_ / (sha1_hex(url) + ext);
}

ThumbCache::Image ThumbCache::get(const std::string& url) {
  const ImageUrl image = inspect_image_url(url);
  if (!image.allowed) throw ValueError("只允许代理 Pixiv 图片");
  const fs::path cached = cache_file(url, image.ext);
  // A missing, stale or unreadable entry is fetched again below.
  if (auto hit = read_if_fresh(cached, kMaxAgeSeconds)) return {std::move(*hit), image.ext};
  std::string bytes = fetches_.run(url, [&] {
    std::string fetched = client_.fetch_image_unpaced(url);
    try {
      std::error_code ec;
      fs::create_directories(folder_, ec);
      atomic_write_bytes(cached, fetched);
    } catch (const std::exception&) {
      // The cache only spares later fetches; the reply goes out all the same.
    }
    return fetched;
  });
  return {std::move(bytes), ""};
}

}  // namespace nimbrel
