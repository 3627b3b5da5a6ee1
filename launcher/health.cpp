#include "health.hpp"

#include <algorithm>
#include <cctype>
#include <functional>
#include <nlohmann/json.hpp>
#include <sstream>
#include <thread>

#include "errors.hpp"
#include "platform/platform.hpp"
#include "port.hpp"
#include "text.hpp"
#include "version.hpp"

namespace nimbrel::launcher {
namespace {

using Read = std::function<std::size_t(char*, std::size_t)>;

constexpr std::size_t kHeaderLimit = 64 * 1024;

// Bytes of a reply arriving through `read`, with what has been read but not yet consumed.
class ReplyStream {
 public:
  explicit ReplyStream(Read read) : read_(std::move(read)) {}

  // More bytes into the buffer; false at the end of the stream.
  bool fill() {
    char chunk[4096];
    const std::size_t n = read_(chunk, sizeof chunk);
    if (n == 0) return false;
    buffer_.append(chunk, n);
    return true;
  }
  // A line without its CR LF; throws when the stream ends first.
  std::string line() {
    for (;;) {
      if (auto end = buffer_.find("\r\n"); end != std::string::npos) {
        std::string text = buffer_.substr(0, end);
        buffer_.erase(0, end + 2);
        return text;
      }
      if (buffer_.size() > kHeaderLimit || !fill()) throw LauncherError("malformed reply");
    }
  }
  // Up to `count` bytes (fewer at the end of the stream).
  std::string take(std::size_t count) {
    while (buffer_.size() < count && fill()) {
    }
    std::string out = buffer_.substr(0, std::min(count, buffer_.size()));
    buffer_.erase(0, out.size());
    return out;
  }

 private:
  Read read_;
  std::string buffer_;
};

// At most kHealthBodyLimit bytes of the body, decoded from its framing.
std::string readBody(ReplyStream& in, const std::string& transferEncoding,
                     std::optional<std::size_t> contentLength) {
  if (lower(transferEncoding).find("chunked") != std::string::npos) {
    std::string body;
    while (body.size() < kHealthBodyLimit) {
      const std::string sizeLine = in.line();
      const std::size_t size = std::stoul(sizeLine.substr(0, sizeLine.find(';')), nullptr, 16);
      if (size == 0) break;
      const std::size_t wanted = std::min(size, kHealthBodyLimit - body.size());
      body += in.take(wanted);
      if (wanted < size) break;
      in.line();  // the CR LF after the chunk
    }
    return body;
  }
  return in.take(contentLength ? std::min(*contentLength, kHealthBodyLimit) : kHealthBodyLimit);
}

bool sayNimbrel(const std::string& body) {
  // Like a streaming decoder over the first 4096 bytes: the first JSON value must be complete
  // within them; whatever follows it is not looked at.
  std::istringstream in(body);
  nlohmann::json value;
  try {
    in >> value;
  } catch (const nlohmann::json::exception&) {
    return false;
  }
  if (!value.is_object()) return false;
  auto service = value.find("service");
  return service != value.end() && service->is_string() && service->get<std::string>() == "nimbrel";
}

bool readNimbrelReply(Read read) {
  ReplyStream in(std::move(read));
  const std::string status = in.line();
  // "HTTP/1.1 200 OK"
  if (status.rfind("HTTP/1.", 0) != 0 || status.size() < 12 || status.compare(9, 3, "200") != 0) return false;
  if (status.size() > 12 && status[12] != ' ') return false;
  std::string transferEncoding;
  std::optional<std::size_t> contentLength;
  for (std::string header = in.line(); !header.empty(); header = in.line()) {
    const auto colon = header.find(':');
    if (colon == std::string::npos) continue;
    const std::string name = lower(trim(header.substr(0, colon)));
    const std::string value = trim(header.substr(colon + 1));
    if (name == "transfer-encoding") transferEncoding = value;
    if (name == "content-length") contentLength = std::stoull(value);
  }
  return sayNimbrel(readBody(in, transferEncoding, contentLength));
}

std::string address(const std::string& host, int port) { return "http://" + hostPort(host, port) + "/"; }

}  // namespace

bool isNimbrelReply(const std::string& reply) {
  std::size_t offset = 0;
  try {
    return readNimbrelReply([&](char* out, std::size_t size) {
      const std::size_t n = std::min(size, reply.size() - offset);
      reply.copy(out, n, offset);
      offset += n;
      return n;
    });
  } catch (const std::exception&) {
    return false;
  }
}

bool health(const std::string& host, int port, std::chrono::milliseconds limit) {
  try {
    platform::TcpConnection connection(host, port, platform::Clock::now() + limit);
    connection.sendAll("GET /api/health HTTP/1.1\r\nHost: " + hostPort(host, port) +
                       "\r\nUser-Agent: nimbrel-launcher/" + kVersion +
                       "\r\nAccept: application/json\r\nConnection: close\r\n\r\n");
    return readNimbrelReply([&](char* out, std::size_t size) { return connection.receive(out, size); });
  } catch (const std::exception&) {
    return false;  // refused, timed out, malformed: not the system's server
  }
}

std::optional<std::string> probeServer(const std::string& listenHost, int port) {
  if (health("127.0.0.1", port)) return address("127.0.0.1", port);
  if (listenHost.find(':') != std::string::npos && health("::1", port)) return address("::1", port);
  return std::nullopt;
}

std::optional<std::string> waitHealth(const std::string& listenHost, int port,
                                      std::chrono::milliseconds wait) {
  const auto deadline = platform::Clock::now() + wait;
  while (platform::Clock::now() < deadline) {
    if (auto found = probeServer(listenHost, port)) return found;
    std::this_thread::sleep_for(kHealthInterval);
  }
  return std::nullopt;
}

}  // namespace nimbrel::launcher
