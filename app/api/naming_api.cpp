/*
 * Serves the naming rule editors with the variables a rule may use and with previews of what a
 * rule produces. A preview checks the rule and the id, takes the sample work or fetches one from
 * pixiv, and then runs the rule once for each consecutive index.
 */
#include "api/naming_api.hpp"

#include <algorithm>
#include <limits>

#include "api/work_view.hpp"
#include "core/errors.hpp"
#include "core/text.hpp"
#include "core/values.hpp"
#include "http/handler.hpp"
#include "naming/naming.hpp"
#include "pixiv/client.hpp"
#include "pixiv/web_api.hpp"
#include "settings/settings.hpp"

namespace nimbrel {
namespace {

// Limits the count of one request and is also the margin that keeps the index from overflowing.
constexpr long long kMaxPreviews = 6;

// Null, false, 0 and "" count as not given, as the editors send blanks for fields left alone.
std::string body_text(const Request& req, const char* key) {
  auto it = req.body.find(key);
  return it == req.body.end() || !truthy(*it) ? std::string() : text::trim(as_text(*it));
}

// Unlike body_text, a 0 here is a value; the fallback serves absent and unreadable members.
long long body_int(const Request& req, const char* key, long long fallback) {
  auto it = req.body.find(key);
  return it == req.body.end() ? fallback : parse_int(*it).value_or(fallback);
}

}  // namespace

Json api_naming_variables(Services&, const Request&, const RouteParams&) {
  Json list = Json::array();
  for (const auto& variable : Naming::variables()) {
    list.push_back({{"key", variable.key}, {"label", variable.label}});
  }
  return {{"ok", true}, {"variables", std::move(list)}};
}

Json api_naming_preview(Services& services, const Request& req, const RouteParams&) {
  const std::string rule = body_text(req, "rule");
  if (rule.empty()) throw ApiError("命名规则不能为空", 400);
  // `work_id` wins over `pid`, which is read when the former is blank.
  std::string id = body_text(req, "work_id");
  if (id.empty()) id = body_text(req, "pid");
  // The id becomes part of a pixiv URL path, so only digits pass.
  if (!id.empty() && !std::all_of(id.begin(), id.end(), [](char c) { return c >= '0' && c <= '9'; })) {
    throw ApiError("作品 ID 无效", 400);
  }
  const Json work = id.empty() ? Naming::sample_work() : PixivApi(services.client).get_work(id);
  // A negative index becomes 0. The upper bound leaves room for the largest step, so index + i,
  // with i at most 5, cannot overflow.
  const long long index =
      std::clamp(body_int(req, "index", 0), 0LL, std::numeric_limits<long long>::max() - kMaxPreviews);
  // A count of 10 gives 6 previews, and 0 gives 1.
  const long long count = std::clamp(body_int(req, "count", 1), 1LL, kMaxPreviews);

  Json items = Json::array();
  for (long long i = 0; i < count; ++i) {
    Json item = services.naming.preview(rule, work, index + i);
    item["index"] = index + i;
    items.push_back(std::move(item));
  }
  return {{"ok", true}, {"items", std::move(items)}, {"work", work_view(work)}};
}

}  // namespace nimbrel
