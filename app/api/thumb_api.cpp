/*
 * Serves pixiv images through the thumbnail cache, either fetching when needed or answering only
 * from what is already cached. Both ways build their reply in image_reply, so type and cache
 * lifetime follow the same rules.
 */
#include "api/thumb_api.hpp"

#include "core/errors.hpp"
#include "http/mime.hpp"
#include "pixiv/errors.hpp"
#include "thumbs/thumb_cache.hpp"

namespace nimbrel {

namespace {

Reply image_reply(ThumbCache::Image image) {
  std::string type = "image/jpeg";
  if (!image.cached_ext.empty()) {
    // The prefix turns the bare extension into a file name for the lookup; an unknown extension
    // keeps image/jpeg.
    if (auto known = mime_type_for("cached" + image.cached_ext); !known.empty()) type = known;
  }
  return file_reply(std::move(image.bytes), std::move(type), kOneDayCache);
}

}  // namespace

Reply api_thumb(Services& services, const Request& req, const RouteParams&) {
  const std::string url = req.param("url");
  if (url.empty()) throw ApiError("缺少图片地址", 400);
  try {
    return image_reply(services.thumbs.get(url));
  } catch (const PixivError& e) {
    throw ApiError(std::string("图片获取失败：") + e.what(), 502);
  }
}

std::optional<Reply> api_thumb_cached(Services& services, const Request& req) {
  auto image = services.thumbs.cached(req.param("url"));
  if (!image) return std::nullopt;
  return image_reply(std::move(*image));
}

}  // namespace nimbrel
