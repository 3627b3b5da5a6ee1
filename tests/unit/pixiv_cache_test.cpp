#include <gtest/gtest.h>

#include "pixiv/form_encoding.hpp"
#include "pixiv/response_cache.hpp"

namespace nimbrel {
namespace {

TEST(ResponseCache, EvictsTheEarliestInsertionsAndKeepsRefreshedEntriesInPlace) {
  ResponseCache cache;
  for (int i = 0; i < 500; ++i) cache.store("k" + std::to_string(i), i, 0);
  cache.store("k0", "refreshed", 10);  // refreshed, not moved: still the earliest insertion
  cache.store("k500", 500, 10);        // the 501st entry pushes the first hundred out
  EXPECT_EQ(cache.size(), 401u);
  EXPECT_FALSE(cache.lookup("k0", 60, 10));
  EXPECT_FALSE(cache.lookup("k99", 60, 10));
  EXPECT_EQ(cache.lookup("k100", 60, 10), Json(100));
  EXPECT_EQ(cache.lookup("k500", 60, 10), Json(500));
  // Age is measured from the fetch; an expired entry stays but is not served.
  EXPECT_FALSE(cache.lookup("k100", 60, 60));
  EXPECT_EQ(cache.size(), 401u);
}

TEST(FormEncoding, EncodesLikeABrowserFormAndDecodesProxyCredentials) {
  EXPECT_EQ(form_escape("a b+c/ä~_.-"), "a+b%2Bc%2F%C3%A4~_.-");
  EXPECT_EQ(encode_params(nullptr), "");
  EXPECT_EQ(encode_params(Json::object()), "");
  EXPECT_EQ(encode_params(Json{{"n", 1.5}, {"empty", nullptr}, {"l", Json::array()}}), "n=1.5&empty=");
  EXPECT_EQ(percent_decode_plain("p%40ss%2x+%e4%B8%ad"), "p@ss%2x+中");
}

}  // namespace
}  // namespace nimbrel
