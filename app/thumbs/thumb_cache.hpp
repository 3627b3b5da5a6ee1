#pragma once
// The thumbnail proxy's images: pixiv's image hosts want the cookie and referer the server adds,
// so thumbnails reach the browser through it. Only pixiv image URLs are fetched, each at most once
// at a time, and kept in a disk cache keyed by the URL.
#include <cstddef>
#include <filesystem>
#include <optional>
#include <string>

#include "core/fetch_gate.hpp"

namespace nimbrel {

class PixivClient;

// Only https URLs whose host name (port ignored) is one of the image hosts, with no user name or
// password in them, may be fetched; anything else could make the server a proxy for other sites.
bool is_allowed_image_url(const std::string& url);

class ThumbCache {
 public:
  // At most this many fetches at once: a browser's connections to one host.
  static constexpr std::size_t kMaxFetches = 6;

  ThumbCache(PixivClient& client, std::filesystem::path folder);
  ThumbCache(const ThumbCache&) = delete;
  ThumbCache& operator=(const ThumbCache&) = delete;

  struct Image {
    std::string bytes;
    // The cache file's extension (".jpg" unless the URL names another image type); empty for
    // bytes fetched just now, whose type is not known.
    std::string cached_ext;
  };

  // The image at `url`, from the cache while its entry is fresh. Throws ValueError for a URL that
  // is not a pixiv image and PixivError when the fetch fails.
  Image get(const std::string& url);
  // The image while its cache entry is fresh; nullopt for anything get() would fetch or refuse.
  std::optional<Image> cached(const std::string& url) const;

 private:
  std::filesystem::path cache_file(const std::string& url, const std::string& ext) const;

  PixivClient& client_;
  const std::filesystem::path folder_;
  // Bounded and shared per URL, and never paced behind the API's rate limit.
  FetchGate fetches_{kMaxFetches};
};

}  // namespace nimbrel
