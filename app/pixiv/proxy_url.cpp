#include "pixiv/proxy_url.hpp"

#include "core/text.hpp"
#include "pixiv/form_encoding.hpp"
#include "pixiv/transport_errors.hpp"

namespace nimbrel {
namespace {

int parse_port(const std::string& text) {
  if (text.empty()) return 0;
  if (text.size() > 5) throw MalformedRequest("代理端口无效：" + text);
  int port = 0;
  for (char c : text) {
    if (c < '0' || c > '9') throw MalformedRequest("代理端口无效：" + text);
    port = port * 10 + (c - '0');
  }
  if (port > 65535) throw MalformedRequest("代理端口无效：" + text);
  return port;
}

}  // namespace

ProxyAddress parse_proxy_url(const std::string& url) {
  ProxyAddress out;
  std::string rest = url;
  if (auto sep = url.find("://"); sep != std::string::npos) {
    out.scheme = text::ascii_lower(url.substr(0, sep));
    rest = url.substr(sep + 3);
  }
  std::string netloc = rest.substr(0, rest.find_first_of("/?#"));

  if (auto at = netloc.rfind('@'); at != std::string::npos) {
    std::string userinfo = netloc.substr(0, at);
    netloc = netloc.substr(at + 1);
    auto colon = userinfo.find(':');
    out.username = percent_decode_plain(userinfo.substr(0, colon));
    if (colon != std::string::npos) out.password = percent_decode_plain(userinfo.substr(colon + 1));
  }

  std::string port;
  if (netloc.starts_with("[")) {
    auto close = netloc.find(']');
    out.host = netloc.substr(1, close == std::string::npos ? std::string::npos : close - 1);
    if (close != std::string::npos && netloc.size() > close + 1 && netloc[close + 1] == ':') {
      port = netloc.substr(close + 2);
    }
  } else {
    auto colon = netloc.find(':');
    out.host = netloc.substr(0, colon);
    if (colon != std::string::npos) port = netloc.substr(colon + 1);
  }
  out.host = text::ascii_lower(out.host);
  out.port = parse_port(port);
  return out;
}

}  // namespace nimbrel
