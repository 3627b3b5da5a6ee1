/*
 * Checks which addresses is_allowed_image_url accepts, using a table of addresses and expected
 * answers.
 */
#include <gtest/gtest.h>

#include "core/config.hpp"
#include "thumbs/thumb_cache.hpp"

namespace nimbrel {
namespace {

TEST(ThumbnailProxy, FetchesOnlyHttpsImageHosts) {
  Config cfg;
  cfg.image_hosts = {"i.pximg.net", "s.pximg.net"};
  // The function takes only the address and reads the hosts from the global configuration, so this
  // has to come before the checks. The whole host name must match, without regard to letter case:
  // "i.pximg.net.evil.example" merely begins with a listed host and is refused.
  init_config(cfg);
  const std::pair<const char*, bool> cases[] = {
      {"https://i.pximg.net/c/250x250/img-master/1_p0.jpg", true},
      {"https://I.PXIMG.NET/a.png", true},
      {"https://s.pximg.net:8443/a.png", true},  // the port does not matter, the host name does
      {"http://i.pximg.net/a.jpg", false},
      {"https://evil.example/a.jpg", false},
      {"https://i.pximg.net.evil.example/a.jpg", false},
      {"https://i.pximg.net@evil.example/a.jpg", false},
      {"https://evil.example@i.pximg.net/a.jpg", false},  // credentials have no business here
      {"https://evil.example\\@i.pximg.net/a.jpg", false},
      {"https://evil.example#@i.pximg.net/a.jpg", false},
      {"https://i.pximg.net /a.jpg", false},
      {"file:///etc/passwd", false},
      {"i.pximg.net/a.jpg", false},
      {"", false},
  };
  for (const auto& [url, allowed] : cases) EXPECT_EQ(is_allowed_image_url(url), allowed) << url;
}

}  // namespace
}  // namespace nimbrel
