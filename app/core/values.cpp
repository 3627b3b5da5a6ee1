#include "core/values.hpp"

#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <limits>

#include "core/text.hpp"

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
    if (std::isfinite(d) && std::trunc(d) == d && std::fabs(d) >= 9223372036854775808.0)
      return d > 0 ? kMax : kMin;
  }
  auto s = number_text(value);
  if (!s || s->empty()) return fallback;
  std::size_t i = (s->front() == '+' || s->front() == '-') ? 1 : 0;
  if (i == s->size()) return fallback;
  for (std::size_t k = i; k < s->size(); ++k) {
    if (!is_ascii_digit((*s)[k])) return fallback;
  }
  errno = 0;
  long long result = std::strtoll(s->c_str(), nullptr, 10);
  if (errno == ERANGE) return s->front() == '-' ? kMin : kMax;
  return result;
}

bool parse_bool(const Json& value, bool fallback) {
  if (value.is_boolean()) return value.get<bool>();
  if (value.is_null()) return fallback;
  auto s = text::lower(text::trim(as_text(value)));
  return s == "1" || s == "true" || s == "yes" || s == "on" || s == "y";
}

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
  if (!digits) return fallback;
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
  if (i != body.size()) return fallback;
  return std::strtod(lowered.c_str(), nullptr);
}

std::string human_size(const Json& num) {
  double n = 0;
  if (num.is_number()) n = num.get<double>();
  if (n == 0) return "0 B";
  static const char* kUnits[] = {"B", "KB", "MB", "GB", "TB"};
  int unit = 0;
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
  if (len <= keep) return std::string(len, '*');
  std::string out(len - keep, '*');
  std::size_t pos = 0;
  for (std::size_t i = 0; i < len - keep; ++i) text::next_code_point(value, pos);
  out.append(value.substr(pos));
  return out;
}

}  // namespace nimbrel
