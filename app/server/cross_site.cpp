#include "server/cross_site.hpp"

#include <algorithm>

#include "core/config.hpp"
#include "core/text.hpp"

namespace nimbrel {
namespace {

// "host:port" → "host", "[::1]:port" → "[::1]".
std::string host_name(const std::string& host_port) {
  if (!host_port.empty() && host_port.front() == '[') {
    auto close = host_port.find(']');
    return close == std::string::npos ? host_port : host_port.substr(0, close + 1);
  }
  auto colon = host_port.find(':');
  return host_port.substr(0, colon);
}

std::string without_trailing_slash(std::string s) {
  while (!s.empty() && s.back() == '/') s.pop_back();
  return s;
}

bool listed(const std::vector<std::string>& list, const std::string& value) {
  return std::any_of(list.begin(), list.end(), [&](const std::string& item) {
    return without_trailing_slash(text::ascii_lower(item)) == value;
  });
}

}  // namespace

bool is_loopback_host(const std::string& host) {
  std::string name = text::ascii_lower(host_name(host));
  if (name == "localhost" || name == "[::1]" || name == "::1") return true;
  return name.starts_with("127.") &&
         std::all_of(name.begin(), name.end(), [](char c) { return c == '.' || (c >= '0' && c <= '9'); });
}

std::optional<std::string> cross_site_refusal(const std::string& origin, const std::string& host_header,
                                              bool listening_on_loopback, bool is_api) {
  const auto& cfg = config();
  std::string host = text::ascii_lower(host_header);
  if (listening_on_loopback && !host.empty() && !is_loopback_host(host) &&
      !listed(cfg.allowed_hosts, host_name(host)) && !listed(cfg.allowed_hosts, host)) {
    return "拒绝访问：主机名 " + host_header + " 不是本机地址（通过反向代理访问时请在环境变量 ALLOWED_HOSTS 中列出它）";
  }
  if (!is_api || origin.empty()) return std::nullopt;
  std::string o = without_trailing_slash(text::ascii_lower(origin));
  auto scheme_end = o.find("://");
  bool same_origin = scheme_end != std::string::npos && !host.empty() && o.substr(scheme_end + 3) == host;
  if (same_origin || listed(cfg.allowed_origins, o)) return std::nullopt;
  return "拒绝跨站请求：来源 " + origin + " 不被允许（通过反向代理访问时请在环境变量 ALLOWED_ORIGINS 中列出它）";
}

}  // namespace nimbrel
