// What a client sends to the HTTP front, byte for byte. httplib reads the request line and the
// header fields (its parser is a system library's); everything the front itself decides from them
// is ours and is fuzzed here the way the front runs it: the body's framing (Content-Length copies
// against Transfer-Encoding, the length limit, whether bytes may follow the head), reading the
// JSON body through httplib's content reader, the percent-decoded path, the query, the cross-site
// checks on Origin and Host, the session cookie and the byte range of a file reply.
//
// The waiting room answers plain GETs without httplib (server/request_head.hpp): every head its
// reader takes as plain must be read by httplib as the same GET with the same header values, or
// the two lanes would answer one request differently.
#include <httplib.h>

#include <algorithm>
#include <memory>
#include <string>

#include "core/text.hpp"
#include "fuzz_support.hpp"
#include "server/access_gate.hpp"
#include "server/cross_site.hpp"
#include "server/files.hpp"
#include "server/request_framing.hpp"
#include "server/request_head.hpp"

namespace {

using namespace nimbrel;

// The client's bytes as the connection would deliver them, a few at a time; replies go nowhere.
class InputStream : public httplib::Stream {
 public:
  explicit InputStream(std::string_view input) : input_(input) {}
  bool is_readable() const override { return true; }
  bool is_writable() const override { return true; }
  ssize_t read(char* ptr, size_t size) override {
    const std::size_t n = std::min({size, input_.size() - pos_, std::size_t{4096}});
    std::copy_n(input_.data() + pos_, n, ptr);
    pos_ += n;
    return static_cast<ssize_t>(n);
  }
  ssize_t write(const char*, size_t size) override { return static_cast<ssize_t>(size); }
  void get_remote_ip_and_port(std::string& ip, int& port) const override {
    ip = "127.0.0.1";
    port = 50000;
  }
  void get_local_ip_and_port(std::string& ip, int& port) const override {
    ip = "127.0.0.1";
    port = 4215;
  }
  socket_t socket() const override { return INVALID_SOCKET; }
  bool at_end() const { return pos_ == input_.size(); }

 private:
  std::string_view input_;
  std::size_t pos_ = 0;
};

// What httplib made of the last request it read.
struct Parsed {
  bool seen = false;
  std::string method, target, host, origin, cookie, if_none_match;
};
Parsed g_parsed;

void prepare(const httplib::Request& raw, const httplib::ContentReader* reader) {
  g_parsed = {true,
              raw.method,
              raw.target,
              raw.get_header_value("Host"),
              raw.get_header_value("Origin"),
              raw.get_header_value("Cookie"),
              raw.get_header_value("If-None-Match")};
  Request req;
  req.method = raw.method;
  const auto qmark = raw.target.find('?');
  req.path = percent_decode(std::string_view(raw.target).substr(0, qmark), false);
  fuzz::check(text::is_valid_utf8(req.path));
  cross_site_refusal(raw.get_header_value("Origin"), raw.get_header_value("Host"), true,
                     req.path.starts_with("/api/"));
  cross_site_refusal(raw.get_header_value("Origin"), raw.get_header_value("Host"), false, true);
  cookie_value(raw.get_header_value("Cookie"), AccessGate::kCookieName);

  const BodyLength framing = content_length(raw);
  fuzz::check(framing.kind != BodyLength::Kind::Bytes || (framing.bytes >= 0 && framing.bytes <= kMaxBody));
  bool consumed = false;
  if (framing.kind != BodyLength::Kind::Invalid && reader != nullptr) {
    read_json_body(framing, reader, req, consumed);
    fuzz::check(req.body.is_object());
  }
  announces_body(raw, framing);
  if (qmark != std::string::npos) {
    for (const auto& [key, values] : parse_query(std::string_view(raw.target).substr(qmark + 1))) {
      fuzz::check(text::is_valid_utf8(key));
      for (const auto& value : values) fuzz::check(!value.empty() && text::is_valid_utf8(value));
    }
  }

  std::vector<RangeSpec> ranges;
  for (const auto& [first, last] : raw.ranges) ranges.push_back({first, last});
  Reply reply;
  reply.file = std::make_shared<const FileBody>(-1, 1000);
  reply.length = 1000;
  apply_byte_range(reply, ranges);
  fuzz::check(reply.status != 206 || (reply.length > 0 && reply.offset + reply.length <= 1000));
}

class FuzzServer : public httplib::Server {
 public:
  FuzzServer() {
    set_payload_max_length(kMaxBody);
    set_pre_routing_handler([](const httplib::Request& raw, httplib::Response&) {
      const auto& m = raw.method;
      if (m == "POST" || m == "PUT" || m == "DELETE") return HandlerResponse::Unhandled;
      prepare(raw, nullptr);
      return HandlerResponse::Handled;
    });
    auto with_body = [](const httplib::Request& raw, httplib::Response&,
                        const httplib::ContentReader& reader) { prepare(raw, &reader); };
    auto without_body = [](const httplib::Request& raw, httplib::Response&) { prepare(raw, nullptr); };
    Post(".*", with_body).Put(".*", with_body).Delete(".*", with_body);
    Post(".*", without_body).Put(".*", without_body).Delete(".*", without_body);
  }
  // Requests sent back to back on one connection are each read in turn, as the listener does.
  void serve(std::string_view input) {
    InputStream stream(input);
    for (int request = 0; request < 8 && !stream.at_end(); ++request) {
      bool closed = false;
      if (!process_request(stream, false, closed, nullptr) || closed) break;
    }
  }
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  static FuzzServer server;
  const std::string_view input = fuzz::text_of(data, size);
  server.serve(input);
  std::string_view rest = input;
  for (int request = 0; request < 8; ++request) {
    const std::size_t length = head_length(rest);
    if (length == 0) break;
    const std::string_view head = rest.substr(0, length);
    rest.remove_prefix(length);
    const auto plain = plain_get(head);
    if (!plain) continue;
    g_parsed = {};
    server.serve(head);
    fuzz::check(g_parsed.seen && g_parsed.method == "GET" && g_parsed.target == plain->target);
    fuzz::check(g_parsed.host == plain->host && g_parsed.origin == plain->origin);
    fuzz::check(g_parsed.cookie == plain->cookie && g_parsed.if_none_match == plain->if_none_match);
  }
  return 0;
}
