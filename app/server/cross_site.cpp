/*
 * Judges a request by its Host and Origin headers and returns a message when it must be refused.
 * The Host is checked on every request, the Origin just on API requests that carry one. Both are
 * lower-cased before they are compared with the configured lists.
 */
#include "server/cross_site.hpp"

#include <algorithm>

#include "core/config.hpp"
#include "core/text.hpp"

namespace nimbrel {
namespace {

std::string without_trailing_slash(std::string s) {
  while (!s.empty() && s.back() == '/') s.pop_back();
  return s;
}

// Only the list's entries are normalised here; the caller passes `value` already in lower case
// and, for an origin, without its trailing slash.
bool listed(const std::vector<std::string>& list, const std::string& value) {
  return std::any_of(list.begin(), list.end(), [&](const std::string& item) {
    return without_trailing_slash(text::ascii_lower(item)) == value;
  });
}

bool is_ipv4_literal(const std::string& name) {
  int parts = 0;
  std::size_t start = 0;
  // With <=, a trailing dot yields an empty last part and is refused: "1.2.3." fails at its fourth
  // part.
  while (start <= name.size()) {
    std::size_t end = name.find('.', start);
    if (end == std::string::npos) end = name.size();
    const std::string part = name.substr(start, end - start);
    // The length and digit tests must come before std::stoi, which would throw on an empty or
    // non-numeric part.
    if (part.empty() || part.size() > 3 || part.find_first_not_of("0123456789") != std::string::npos ||
        std::stoi(part) > 255) {
      return false;
    }
    ++parts;
    start = end + 1;
  }
  return parts == 4;
}

// A name that DNS never answers for: an address written out. Rebinding needs a name.
bool is_ip_literal(const std::string& name) {
  if (name.size() > 2 && name.front() == '[' && name.back() == ']') {
    const std::string inner = name.substr(1, name.size() - 2);
    return inner.find(':') != std::string::npos &&
           inner.find_first_not_of("0123456789abcdef:.") == std::string::npos;
  }
  return is_ipv4_literal(name);
}

}  // namespace

std::optional<std::string> cross_site_refusal(const std::string& origin, const std::string& host_header,
                                              bool listening_on_loopback, bool is_api) {
  const auto& cfg = config();
  std::string host = text::ascii_lower(host_header);
  // An empty Host passes, for clients that send none. A list entry may match either the name alone
  // or the whole header value.
  const bool allowed = host.empty() || is_loopback_host(host) || listed(cfg.allowed_hosts, host_name(host)) ||
                       listed(cfg.allowed_hosts, host);
  if (!allowed && listening_on_loopback) {
    return "拒绝访问：主机名 " + host_header +
           " 不是本机地址（通过反向代理访问时请在环境变量 ALLOWED_HOSTS 中列出它）";
  }
  // Listening on every interface, any address may reach us, but a page of a foreign site reaches
  // us under a name of its own (DNS rebinding): only listed names pass.
  if (!allowed && !is_ip_literal(host_name(host))) {
    return "拒绝访问：主机名 " + host_header + " 不在允许的主机名之列（请在环境变量 ALLOWED_HOSTS 中列出它）";
  }
  if (!is_api || origin.empty()) return std::nullopt;
  std::string o = without_trailing_slash(text::ascii_lower(origin));
  auto scheme_end = o.find("://");
  bool same_origin = scheme_end != std::string::npos && !host.empty() && o.substr(scheme_end + 3) == host;
  if (same_origin || listed(cfg.allowed_origins, o)) return std::nullopt;
  return "拒绝跨站请求：来源 " + origin +
         " 不被允许（通过反向代理访问时请在环境变量 ALLOWED_ORIGINS 中列出它）";
}

}  // namespace nimbrel
