/*
 * Gathers helpers for time, lenient reading of JSON values, relative paths, whole-file input and
 * output, and display text. The value readers mostly go through the trimmed text form of a value,
 * so a number and the same number typed as a string give the same result in most cases. The
 * writers form a chain: JSON becomes bytes, bytes become a fill callback, and atomic_write_with
 * does the temporary file and rename. File errors surface as std::system_error, except in
 * read_json, which turns them into its fallback.
 */
#include "core/util.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <limits>
#include <system_error>
#include <vector>

#include "core/errors.hpp"
#include "core/text.hpp"

namespace fs = std::filesystem;

namespace nimbrel {

double now_ts() {
  using namespace std::chrono;
  return duration<double>(system_clock::now().time_since_epoch()).count();
}

namespace {

// Integers and floats are read from their text form, as a user would have typed them; a boolean's
// text form is "True"/"False", which is neither.
std::optional<std::string> number_text(const Json& value) {
  if (value.is_null() || value.is_boolean()) return std::nullopt;
  return text::trim(as_text(value));
}

bool is_ascii_digit(char c) { return c >= '0' && c <= '9'; }

}  // namespace

// Integer text of any length reads as an integer: beyond what 64 bits hold it saturates at the
// nearest bound, which every caller then clamps into its own range ("threads" of 23 digits is 8,
// not "必须是整数").
std::optional<long long> parse_int(const Json& value, std::optional<long long> fallback) {
  constexpr long long kMax = std::numeric_limits<long long>::max();
  constexpr long long kMin = std::numeric_limits<long long>::min();
  // Must come before the is_number_integer test, which is also true for unsigned values;
  // 18446744073709551615 would otherwise wrap to -1 instead of saturating.
  if (value.is_number_unsigned()) {
    const auto u = value.get<unsigned long long>();
    return u > static_cast<unsigned long long>(kMax) ? kMax : static_cast<long long>(u);
  }
  if (value.is_number_integer()) return value.get<long long>();
  if (value.is_number_float()) {
    // A JSON integer beyond 64 bits arrives as a floating-point number (the parser's choice, and
    // what JavaScript's JSON.stringify writes for integers from 1e21 up: "1e+22"). An integral
    // one outside the 64-bit range reads as its saturated integer; any other float is no integer.
    const double d = value.get<double>();
    // The constant is 2^63, the first value past the top of long long. Smaller floats go on to the
    // text path, where the dot in "2.0" or "1.5" leads to the fallback.
    if (std::isfinite(d) && std::trunc(d) == d && std::fabs(d) >= 9223372036854775808.0)
      return d > 0 ? kMax : kMin;
  }
  auto s = number_text(value);
  if (!s || s->empty()) return fallback;
  std::size_t i = (s->front() == '+' || s->front() == '-') ? 1 : 0;
  // A lone sign has no digits and is not a number.
  if (i == s->size()) return fallback;
  for (std::size_t k = i; k < s->size(); ++k) {
    if (!is_ascii_digit((*s)[k])) return fallback;
  }
  // strtoll sets errno on overflow but does not clear it on success, so an old ERANGE would be
  // mistaken for a new one.
  errno = 0;
  long long result = std::strtoll(s->c_str(), nullptr, 10);
  if (errno == ERANGE) return s->front() == '-' ? kMin : kMax;
  return result;
}

// The fallback is used for null alone. Text outside the accepted words, the empty string included,
// reads as false even when the fallback is true.
bool parse_bool(const Json& value, bool fallback) {
  if (value.is_boolean()) return value.get<bool>();
  if (value.is_null()) return fallback;
  auto s = text::lower(text::trim(as_text(value)));
  return s == "1" || s == "true" || s == "yes" || s == "on" || s == "y";
}

// Looser than parse_int: booleans count as 1 and 0, and a float loses its fraction, so 2.9 gives 2
// where parse_int would give the fallback.
long long to_int(const Json& value, long long fallback) {
  if (value.is_boolean()) return value.get<bool>() ? 1 : 0;
  if (value.is_number_float()) {
    double d = value.get<double>();
    return std::isfinite(d) ? static_cast<long long>(d) : fallback;
  }
  return parse_int(value, fallback).value_or(fallback);
}

bool truthy(const Json& value) {
  switch (value.type()) {
    case Json::value_t::null:
      return false;
    case Json::value_t::boolean:
      return value.get<bool>();
    case Json::value_t::number_integer:
      return value.get<long long>() != 0;
    case Json::value_t::number_unsigned:
      return value.get<unsigned long long>() != 0;
    case Json::value_t::number_float:
      return value.get<double>() != 0.0;
    case Json::value_t::string:
      // Only emptiness counts, so the strings "0" and "false" are truthy here while parse_bool
      // reads them as false.
      return !value.get_ref<const std::string&>().empty();
    case Json::value_t::array:
    case Json::value_t::object:
      return !value.empty();
    default:
      return false;
  }
}

std::optional<double> parse_float(const Json& value, std::optional<double> fallback) {
  if (value.is_number()) return value.get<double>();
  auto s = number_text(value);
  if (!s || s->empty()) return fallback;
  std::string lowered = text::ascii_lower(*s);
  std::string_view body = lowered;
  if (!body.empty() && (body.front() == '+' || body.front() == '-')) body.remove_prefix(1);
  // The sign is removed only from body; strtod gets the full lowered text, so "-Inf" keeps its
  // sign.
  if (body == "inf" || body == "infinity" || body == "nan") {
    return std::strtod(lowered.c_str(), nullptr);
  }
  // Plain decimal: digits with at most one dot, then an optional exponent. strtod alone would also
  // take hexadecimal forms.
  std::size_t i = 0;
  bool digits = false;
  while (i < body.size() && is_ascii_digit(body[i])) {
    ++i;
    digits = true;
  }
  if (i < body.size() && body[i] == '.') {
    ++i;
    while (i < body.size() && is_ascii_digit(body[i])) {
      ++i;
      digits = true;
    }
  }
  // One digit on either side of the dot is enough: "5." and ".5" pass, "." does not.
  if (!digits) return fallback;
  // The text is already lower-cased, so this also covers "1E5". An exponent mark without digits,
  // as in "1e", gives the fallback.
  if (i < body.size() && body[i] == 'e') {
    ++i;
    if (i < body.size() && (body[i] == '+' || body[i] == '-')) ++i;
    bool exp_digits = false;
    while (i < body.size() && is_ascii_digit(body[i])) {
      ++i;
      exp_digits = true;
    }
    if (!exp_digits) return fallback;
  }
  // Leftover characters reject the whole text: for "1.5kg" the scan stops at index 3 of 5.
  if (i != body.size()) return fallback;
  return std::strtod(lowered.c_str(), nullptr);
}

std::string safe_relpath(const Json& relpath) {
  if (!relpath.is_string()) throw ValueError("empty path");
  return safe_relpath(std::string_view(relpath.get_ref<const std::string&>()));
}

std::string safe_relpath(std::string_view relpath) {
  if (relpath.empty()) throw ValueError("empty path");
  if (relpath.find('\0') != std::string_view::npos) throw ValueError("NUL byte in path");
  std::string s(relpath);
  // Done before splitting, so a ".." between backslashes is recognized as a part of its own.
  std::replace(s.begin(), s.end(), '\\', '/');
  auto first = s.find_first_not_of('/');
  if (first == std::string::npos) throw ValueError("empty path");
  auto last = s.find_last_not_of('/');
  s = s.substr(first, last - first + 1);
  if (s.size() >= 2 && s[1] == ':' && ((s[0] >= 'A' && s[0] <= 'Z') || (s[0] >= 'a' && s[0] <= 'z'))) {
    throw ValueError("absolute path not allowed");
  }
  std::string out;
  std::size_t start = 0;
  while (start <= s.size()) {
    auto end = s.find('/', start);
    if (end == std::string::npos) end = s.size();
    std::string_view part(s.data() + start, end - start);
    // Refused even where it would stay inside: "a/../b" throws and is not shortened to "b".
    if (part == "..") throw ValueError("parent traversal not allowed");
    if (!part.empty() && part != ".") {
      if (!out.empty()) out.push_back('/');
      out.append(part);
    }
    start = end + 1;
  }
  // Reached by input made only of dots and slashes, such as "./.".
  if (out.empty()) throw ValueError("empty path");
  return out;
}

namespace {

fs::path resolved(const fs::path& p) {
  std::error_code ec;
  auto abs = fs::absolute(p, ec);
  if (ec) abs = p;
  auto canon = fs::weakly_canonical(abs, ec);
  // When links cannot be resolved, the path is normalized by text alone, so the comparison still
  // has a clean form to work on.
  return ec ? abs.lexically_normal() : canon;
}

bool is_within(const fs::path& candidate, const fs::path& root) {
  const auto& c = candidate.native();
  const auto& r = root.native();
  if (c == r) return true;
  std::string prefix = r;
  // A root of "/" already ends in a separator; adding a second would make every comparison below
  // it fail.
  if (prefix.empty() || prefix.back() != fs::path::preferred_separator)
    prefix.push_back(fs::path::preferred_separator);
  return c.compare(0, prefix.size(), prefix) == 0;
}

}  // namespace

fs::path safe_join(const fs::path& root, std::string_view relpath) {
  std::string rel = safe_relpath(relpath);
  fs::path root_abs = resolved(root);
  fs::path dest = root_abs;
  std::size_t start = 0;
  while (start <= rel.size()) {
    auto end = rel.find('/', start);
    if (end == std::string::npos) end = rel.size();
    dest /= rel.substr(start, end - start);
    start = end + 1;
  }
  // The parent is resolved first because a linked folder along the way can lead out of the root
  // even when the text contains no "..".
  if (!is_within(resolved(dest.parent_path()), root_abs)) throw ValueError("path escapes download root");
  std::error_code ec;
  // An existing link as the last component is followed only for this check; the returned path
  // still names the link.
  if (fs::is_symlink(fs::symlink_status(dest, ec)) && !is_within(resolved(dest), root_abs)) {
    throw ValueError("symlink escapes download root");
  }
  return dest;
}

namespace {

// Removes the temporary file unless it was renamed into place.
struct TempFile {
  // Empty until a file has been created and again once it has been renamed; the destructor then
  // removes nothing.
  std::string path;
  int fd = -1;
  ~TempFile() {
    if (fd >= 0) ::close(fd);
    if (!path.empty()) ::unlink(path.c_str());
  }
};

}  // namespace

// Reads errno itself, so it has to be called directly after the system call that failed.
void throw_errno(const std::string& what) { throw std::system_error(errno, std::generic_category(), what); }

unsigned shared_file_mode() {
  static const unsigned mode = [] {
    // umask can only be read by setting it, hence the swap and the restore. The result is kept for
    // the life of the process: a mask of 022 gives 0644, and later changes to the mask are not
    // seen.
    const mode_t mask = ::umask(0);
    ::umask(mask);
    return 0666u & ~static_cast<unsigned>(mask);
  }();
  return mode;
}

void write_all(int fd, std::string_view data, const std::string& what) {
  while (!data.empty()) {
    const ssize_t n = ::write(fd, data.data(), data.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      throw_errno("cannot write " + what);
    }
    // write may take only part of the data: if 4 of 10 bytes are accepted, the next round offers
    // the remaining 6.
    data.remove_prefix(static_cast<std::size_t>(n));
  }
}

// The temporary file sits in the target's folder because rename replaces a file atomically only
// within one filesystem. An exception at any step, including one from fill, leaves the target as
// it was and lets TempFile clean up. fill must leave the descriptor open, since it is flushed and
// closed here.
void atomic_write_with(const fs::path& path, FileAccess access, const std::function<void(int fd)>& fill) {
  fs::path folder = path.parent_path();
  // A bare file name has no parent path, and create_directories needs a real folder name.
  if (folder.empty()) folder = ".";
  fs::create_directories(folder);
  TempFile tmp;
  std::string pattern = (folder / ".tmp-XXXXXX").string();
  // mkstemp writes the chosen name over the X characters, so pattern holds the real path
  // afterwards.
  tmp.fd = ::mkstemp(pattern.data());  // created 0600
  if (tmp.fd < 0) throw_errno("cannot create temporary file in " + folder.string());
  tmp.path = pattern;
  // fchmod ignores the umask, which is why shared_file_mode has already taken it off.
  if (access == FileAccess::Shared && ::fchmod(tmp.fd, shared_file_mode()) != 0) {
    throw_errno("cannot set the mode of " + path.string());
  }
  fill(tmp.fd);
  // Flushing before the rename keeps a crash from leaving the new name on content that never
  // reached the disk.
  if (::fsync(tmp.fd) != 0) throw_errno("cannot flush " + path.string());
  if (::close(tmp.fd) != 0) {
    // The descriptor is given up even after a failed close; closing it again could hit a number
    // another thread has since received.
    tmp.fd = -1;
    throw_errno("cannot close " + path.string());
  }
  tmp.fd = -1;
  if (::rename(tmp.path.c_str(), path.c_str()) != 0) throw_errno("cannot replace " + path.string());
  // Cleared only after the rename succeeds, so until then the destructor still removes the
  // temporary file.
  tmp.path.clear();
}

void atomic_write_bytes(const fs::path& path, std::string_view data, FileAccess access) {
  atomic_write_with(path, access, [&](int fd) { write_all(fd, data, path.string()); });
}

void atomic_write_json(const fs::path& path, const Json& data, FileAccess access) {
  atomic_write_bytes(path, dump_pretty(data), access);
}

std::string read_file(const fs::path& path) {
  // One read into a buffer sized from fstat: files served on hot paths (cached thumbnails) must
  // not be copied a character at a time.
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) throw_errno(path.string());
  struct FdCloser {
    int fd;
    ~FdCloser() { ::close(fd); }
  } closer{fd};
  struct stat st {};
  if (::fstat(fd, &st) != 0) throw_errno(path.string());
  // Opening a directory read-only succeeds on POSIX systems, so it has to be refused here.
  if (S_ISDIR(st.st_mode)) throw std::system_error(EISDIR, std::generic_category(), path.string());
  // Our files are replaced by rename, never rewritten in place, so the size read here holds.
  std::string data(st.st_size > 0 ? static_cast<std::size_t>(st.st_size) : 0, '\0');
  std::size_t got = 0;
  while (got < data.size()) {
    ssize_t n = ::read(fd, data.data() + got, data.size() - got);
    if (n < 0) {
      if (errno == EINTR) continue;
      throw_errno(path.string());
    }
    // End of file before the expected size is not an error; the resize below trims the unused
    // tail.
    if (n == 0) break;
    got += static_cast<std::size_t>(n);
  }
  data.resize(got);
  return data;
}

Json read_json(const fs::path& path, const Json& fallback) {
  std::string data;
  try {
    data = read_file(path);
  } catch (const std::exception&) {
    return fallback;
  }
  if (!text::is_valid_utf8(data)) return fallback;
  Json parsed = parse_json(data);
  // An empty file ends up here and gives the fallback, whereas a file containing just null parses
  // and returns null.
  if (parsed.is_discarded()) return fallback;
  return parsed;
}

std::string human_size(const Json& num) {
  double n = 0;
  if (num.is_number()) n = num.get<double>();
  if (n == 0) return "0 B";
  static const char* kUnits[] = {"B", "KB", "MB", "GB", "TB"};
  int unit = 0;
  // Stops at TB however large the value is. 1536 becomes "1.5 KB"; a negative number never enters
  // the loop and is shown in bytes.
  while (n >= 1024 && unit < 4) {
    n /= 1024;
    ++unit;
  }
  char buf[64];
  if (unit == 0) {
    std::snprintf(buf, sizeof buf, "%.0f B", n);
  } else {
    std::snprintf(buf, sizeof buf, "%.1f %s", n, kUnits[unit]);
  }
  return buf;
}

std::string mask_secret(std::string_view value, std::size_t keep) {
  if (value.empty()) return "";
  std::size_t len = text::length(value);
  // A value no longer than keep is masked completely, as showing its last keep characters would
  // reveal all of it.
  if (len <= keep) return std::string(len, '*');
  std::string out(len - keep, '*');
  std::size_t pos = 0;
  // Skips whole code points, so the visible tail never starts inside a multi-byte character.
  // "abcdef" with keep 2 gives "****ef".
  for (std::size_t i = 0; i < len - keep; ++i) text::next_code_point(value, pos);
  out.append(value.substr(pos));
  return out;
}

}  // namespace nimbrel
