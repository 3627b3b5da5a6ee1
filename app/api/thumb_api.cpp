#include "api/thumb_api.hpp"

#include <curl/curl.h>
#include <openssl/sha.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <memory>

#include "core/config.hpp"
#include "core/errors.hpp"
#include "core/text.hpp"
#include "core/util.hpp"
#include "pixiv/client.hpp"
#include "pixiv/errors.hpp"
#include "server/app.hpp"
#include "server/files.hpp"
#include "server/mime.hpp"

namespace fs = std::filesystem;

namespace nimbrel {
namespace {

constexpr double kMaxAgeSeconds = 30 * 24 * 3600;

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
  unsigned char digest[SHA_DIGEST_LENGTH];
  SHA1(reinterpret_cast<const unsigned char*>(data.data()), data.size(), digest);
  static const char* kHex = "0123456789abcdef";
  std::string out;
  for (unsigned char b : digest) {
    out.push_back(kHex[b >> 4]);
    out.push_back(kHex[b & 15]);
  }
  return out;
}

std::string cache_extension(const std::string& url) {
  std::unique_ptr<CURLU, UrlDeleter> parsed(curl_url());
  std::string path;
  if (curl_url_set(parsed.get(), CURLUPART_URL, url.c_str(), 0) == CURLUE_OK) {
    path = url_part(parsed.get(), CURLUPART_PATH).value_or("");
  }
  std::string ext = text::ascii_lower(fs::path(path).extension().string());
  static const char* kKnown[] = {".jpg", ".jpeg", ".png", ".gif", ".webp"};
  return std::find(std::begin(kKnown), std::end(kKnown), ext) != std::end(kKnown) ? ext : ".jpg";
}

bool fresh(const fs::path& file) {
  std::error_code ec;
  auto modified = fs::last_write_time(file, ec);
  if (ec || !fs::is_regular_file(file, ec)) return false;
  auto age = std::chrono::duration<double>(fs::file_time_type::clock::now() - modified).count();
  return age < kMaxAgeSeconds;
}

}  // namespace

bool is_allowed_image_url(const std::string& url) {
  // Blanks, control characters and backslashes are where URL parsers disagree; no image URL of
  // pixiv's has them.
  if (std::any_of(url.begin(), url.end(),
                  [](unsigned char c) { return c <= 0x20 || c == 0x7f || c == '\\'; })) {
    return false;
  }
  std::unique_ptr<CURLU, UrlDeleter> parsed(curl_url());
  if (curl_url_set(parsed.get(), CURLUPART_URL, url.c_str(), 0) != CURLUE_OK) return false;
  if (url_part(parsed.get(), CURLUPART_SCHEME).value_or("") != "https") return false;
  if (url_part(parsed.get(), CURLUPART_USER) || url_part(parsed.get(), CURLUPART_PASSWORD)) return false;
  std::string host = text::ascii_lower(url_part(parsed.get(), CURLUPART_HOST).value_or(""));
  const auto& hosts = config().image_hosts;
  return std::any_of(hosts.begin(), hosts.end(),
                     [&](const std::string& allowed) { return text::ascii_lower(allowed) == host; });
}

Reply api_thumb(App& app, const Request& req) {
  std::string url = req.param("url");
  if (url.empty()) throw ApiError("缺少图片地址", 400);
  if (!is_allowed_image_url(url)) throw ApiError("只允许代理 Pixiv 图片", 400);
  fs::path folder = config().cache_dir / "thumb";
  std::error_code ec;
  fs::create_directories(folder, ec);
  std::string ext = cache_extension(url);
  fs::path cached = folder / (sha1_hex(url) + ext);
  if (fresh(cached)) {
    try {
      auto type = mime_type_for(cached.filename().string());
      return file_reply(read_file(cached), type.empty() ? "image/jpeg" : std::string(type), kOneDayCache);
    } catch (const std::exception&) {
      // Unreadable cache entry: fetch it again below.
    }
  }
  std::string bytes;
  try {
    bytes = app.client().fetch_image(url);
  } catch (const PixivError& e) {
    throw ApiError(std::string("图片获取失败：") + e.what(), 502);
  }
  try {
    atomic_write_bytes(cached, bytes);
  } catch (const std::exception&) {
    // The cache only spares later fetches; the reply goes out all the same.
  }
  return file_reply(std::move(bytes), "image/jpeg", kOneDayCache);
}

}  // namespace nimbrel
