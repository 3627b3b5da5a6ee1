/*
 * Puts the version into the front end's page and builds the Content-Security-Policy value that
 * goes with it. Both work on text alone and share no state. The policy hashes inline scripts byte
 * for byte, so page_policy must be given the page as it is sent: filling a mark inside a script
 * afterwards would change that script's hash, and the browser would refuse to run it.
 */
#include "server/page.hpp"

#include "platform/system.hpp"

namespace nimbrel {
namespace {

std::string html_escaped(std::string_view text) {
  std::string out;
  for (char c : text) {
    switch (c) {
      case '&':
        out += "&amp;";
        break;
      case '<':
        out += "&lt;";
        break;
      case '>':
        out += "&gt;";
        break;
      case '"':
        out += "&quot;";
        break;
      default:
        out += c;
    }
  }
  return out;
}

// Three bytes become four characters; a rest of one or two is padded with "=", the form a CSP hash
// source takes. "M" (0x4D) gives the indexes 19 and 16, so "TQ==".
std::string base64(std::string_view bytes) {
  static constexpr char kAlphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  std::string out;
  std::size_t i = 0;
  for (; i + 2 < bytes.size(); i += 3) {
    const unsigned v = (static_cast<unsigned char>(bytes[i]) << 16) |
                       (static_cast<unsigned char>(bytes[i + 1]) << 8) |
                       static_cast<unsigned char>(bytes[i + 2]);
    for (int shift : {18, 12, 6, 0}) out += kAlphabet[(v >> shift) & 63];
  }
  if (i < bytes.size()) {
    const bool two = i + 1 < bytes.size();
    const unsigned v = (static_cast<unsigned char>(bytes[i]) << 16) |
                       (two ? static_cast<unsigned char>(bytes[i + 1]) << 8 : 0);
    out += kAlphabet[(v >> 18) & 63];
    out += kAlphabet[(v >> 12) & 63];
    out += two ? kAlphabet[(v >> 6) & 63] : '=';
    out += '=';
  }
  return out;
}

std::string sha256_source(std::string_view script) {
  return "'sha256-" + base64(sha256_digest(script)) + "'";
}

}  // namespace

std::string fill_page(std::string_view page, std::string_view version) {
  static constexpr std::string_view kMark = "{{version}}";
  const std::string value = html_escaped(version);
  std::string out;
  out.reserve(page.size());
  std::size_t at = 0;
  // The search goes on in `page`, not in `out`, so a version that itself holds the mark is not
  // filled again.
  for (std::size_t hit; (hit = page.find(kMark, at)) != std::string_view::npos; at = hit + kMark.size()) {
    out.append(page.substr(at, hit - at));
    out += value;
  }
  out.append(page.substr(at));
  return out;
}

std::string page_policy(std::string_view page) {
  // Inline scripts are the bare "<script>" tags; every other script names its source.
  static constexpr std::string_view kOpen = "<script>";
  static constexpr std::string_view kClose = "</script>";
  std::string hashes;
  for (std::size_t at = page.find(kOpen); at != std::string_view::npos; at = page.find(kOpen, at)) {
    const std::size_t start = at + kOpen.size();
    const std::size_t end = page.find(kClose, start);
    // A script without its closing tag ends the scan; the hashes found before it stay in the
    // policy.
    if (end == std::string_view::npos) break;
    hashes += " " + sha256_source(page.substr(start, end - start));
    at = end + kClose.size();
  }
  return "default-src 'self'; script-src 'self'" + hashes +
         "; style-src 'self'; img-src 'self' data:; connect-src 'self'; font-src 'self'; "
         "object-src 'none'; base-uri 'none'; form-action 'self'; frame-ancestors 'none'";
}

}  // namespace nimbrel
