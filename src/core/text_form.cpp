// The quoted notation of values (what Python's repr shows) and the
// fixed-decimal forms. Rounding always starts from the exact binary value of
// the double: glibc's printf prints that value exactly and rounds it with
// the current rounding mode, which is ties-to-even.
#include "core/text_form.h"

#include <charconv>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <iterator>

#include "core/errors.h"
#include "core/json.h"
#include "core/unicode.h"
#include "core/utf8.h"

namespace velk {
namespace {

void append_hex_escape(std::string& out, char kind, char32_t cp, int digits) {
  static const char kHex[] = "0123456789abcdef";
  out += '\\';
  out += kind;
  for (int shift = (digits - 1) * 4; shift >= 0; shift -= 4) out += kHex[(cp >> shift) & 0xF];
}

void append_repr_char(std::string& out, char32_t cp, char quote) {
  if (cp == static_cast<char32_t>(quote) || cp == '\\') {
    out += '\\';
    out += static_cast<char>(cp);
  } else if (cp == '\n') {
    out += "\\n";
  } else if (cp == '\r') {
    out += "\\r";
  } else if (cp == '\t') {
    out += "\\t";
  } else if (cp < 0x20 || cp == 0x7F) {
    append_hex_escape(out, 'x', cp, 2);
  } else if (cp < 0x7F || is_printable(cp)) {
    utf8::append(out, cp);
  } else if (cp <= 0xFF) {
    append_hex_escape(out, 'x', cp, 2);
  } else if (cp <= 0xFFFF) {
    append_hex_escape(out, 'u', cp, 4);
  } else {
    append_hex_escape(out, 'U', cp, 8);
  }
}

std::string repr_float(double d) {
  if (std::isnan(d)) return "nan";
  if (std::isinf(d)) return d < 0 ? "-inf" : "inf";
  return format_float(d);
}

void append_repr(std::string& out, const Value& v) {
  switch (v.kind()) {
    case Value::Kind::Null: out += "None"; return;
    case Value::Kind::Bool: out += v.as_bool() ? "True" : "False"; return;
    case Value::Kind::Int: out += std::to_string(v.as_int()); return;
    case Value::Kind::BigInt: out += v.as_big().digits; return;
    case Value::Kind::Float: out += repr_float(v.as_double()); return;
    case Value::Kind::Str: out += repr_str(v.as_str()); return;
    case Value::Kind::List: {
      out += '[';
      const char* sep = "";
      for (const Value& item : v.as_list()) {
        out += sep;
        append_repr(out, item);
        sep = ", ";
      }
      out += ']';
      return;
    }
    case Value::Kind::Object: {
      out += '{';
      const char* sep = "";
      for (const auto& [key, value] : v.as_object()) {
        out += sep;
        out += repr_str(key);
        out += ": ";
        append_repr(out, value);
        sep = ", ";
      }
      out += '}';
      return;
    }
  }
}

// printf's %f of x when x is m·2^-k (m the 53-bit significand, 0 < k < 128)
// and the rounded digits fit 64 bits, as scores and latencies do: then
// m·10^decimals / 2^k is rounded exactly in integers, ties to even.
bool print_small_fixed(double x, int decimals, std::string& out) {
  static constexpr uint64_t kPow10[] = {1, 10, 100, 1000, 10000, 100000, 1000000, 10000000, 100000000, 1000000000};
  if (decimals >= static_cast<int>(std::size(kPow10))) return false;
  int exp = 0;
  const uint64_t m = static_cast<uint64_t>(std::ldexp(std::frexp(std::fabs(x), &exp), 53));
  const int k = 53 - exp;
  if (k <= 0 || k >= 128) return false;
  using Wide = unsigned __int128;
  const Wide n = static_cast<Wide>(m) * kPow10[decimals];
  Wide q = n >> k;
  const Wide rest = n - (q << k), half = Wide{1} << (k - 1);
  if (rest > half || (rest == half && (q & 1) != 0)) ++q;
  if (q >> 64 != 0) return false;
  char digits[24];
  const size_t len = static_cast<size_t>(std::to_chars(digits, digits + sizeof digits, static_cast<uint64_t>(q)).ptr - digits);
  const size_t places = static_cast<size_t>(decimals);
  if (std::signbit(x)) out += '-';
  if (len <= places) {
    out += "0.";
    out.append(places - len, '0');
    out.append(digits, len);
    return true;
  }
  out.append(digits, len - places);
  if (places > 0) {
    out += '.';
    out.append(digits + len - places, places);
  }
  return true;
}

// printf's %f into a std::string, sized for any double: to_chars gives the
// same digits (the exact binary value, ties to even) many times faster.
std::string print_fixed(double x, int decimals) {
  std::string small;
  if (print_small_fixed(x, decimals, small)) return small;
  char buf[128];
  auto [end, ec] = std::to_chars(buf, buf + sizeof buf, x, std::chars_format::fixed, decimals);
  if (ec == std::errc()) return std::string(buf, end);
  // A sign, at most 309 integer digits, the point and the decimals.
  std::string out(size_t{311} + static_cast<size_t>(decimals), '\0');
  end = std::to_chars(out.data(), out.data() + out.size(), x, std::chars_format::fixed, decimals).ptr;
  out.resize(static_cast<size_t>(end - out.data()));
  return out;
}

// Reads back a decimal text; one out of range is infinity when it has an
// integer part and zero when it is a tiny fraction.
double parse_decimal(const std::string& text) {
  double d = 0;
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), d);
  if (ec != std::errc::result_out_of_range) return d;
  size_t lead = text[0] == '-' ? 1 : 0;
  double mag = text[lead] == '0' ? 0.0 : HUGE_VAL;
  return lead ? -mag : mag;
}

// Rounds the exact value of x to a multiple of 10^places (places > 0), ties
// to even, by working on its exact decimal digits.
double round_to_tens(double x, int places) {
  // The integer part is exact; a fraction only lifts an exact tie upward.
  double whole = std::floor(std::fabs(x));
  std::string digits = print_fixed(whole, 0);
  bool has_fraction = std::fabs(x) != whole;
  if (static_cast<size_t>(places) > digits.size()) return std::copysign(0.0, x);
  size_t keep = digits.size() - static_cast<size_t>(places);
  std::string tail = digits.substr(keep);
  std::string head = keep ? digits.substr(0, keep) : "0";
  bool up;
  if (tail[0] != '5') {
    up = tail[0] > '5';
  } else if (has_fraction || tail.find_first_not_of('0', 1) != std::string::npos) {
    up = true;
  } else {
    up = (head.back() - '0') % 2 == 1;
  }
  if (up) {
    size_t i = head.size();
    while (i > 0 && head[i - 1] == '9') head[--i] = '0';
    if (i == 0)
      head.insert(head.begin(), '1');
    else
      ++head[i - 1];
  }
  double r = parse_decimal(head + std::string(static_cast<size_t>(places), '0'));
  return std::copysign(r, x);
}

// Commas into the run of digits that starts at `from`.
std::string group_digits(std::string text, size_t from) {
  size_t end = from;
  while (end < text.size() && text[end] >= '0' && text[end] <= '9') ++end;
  for (size_t at = end; at > from + 3; at -= 3) text.insert(at - 3, 1, ',');
  return text;
}

}  // namespace

std::string repr_str(std::string_view s) {
  bool has_single = s.find('\'') != std::string_view::npos;
  bool has_double = s.find('"') != std::string_view::npos;
  char quote = has_single && !has_double ? '"' : '\'';
  std::string out(1, quote);
  for (size_t i = 0; i < s.size();) append_repr_char(out, utf8::next(s, i), quote);
  out += quote;
  return out;
}

std::string repr(const Value& v) {
  std::string out;
  append_repr(out, v);
  return out;
}

std::string str(const Value& v) { return v.is_str() ? v.as_str() : repr(v); }

std::string fixed(double x, int decimals) {
  if (std::isnan(x)) return "nan";
  if (std::isinf(x)) return x < 0 ? "-inf" : "inf";
  return print_fixed(x, decimals < 0 ? 0 : decimals);
}

double round_to(double x, int decimals) {
  if (!std::isfinite(x) || x == 0.0) return x;
  // Beyond these bounds every double rounds to itself, or to zero.
  if (decimals > 323) return x;
  if (decimals < -308) return std::copysign(0.0, x);
  double r = decimals >= 0 ? parse_decimal(print_fixed(x, decimals))
                           : round_to_tens(x, -decimals);
  if (std::isinf(r)) throw Error("OverflowError", "rounded value too large to represent");
  return r;
}

std::string pad_right(std::string_view s, size_t width) {
  const size_t n = cp_length(s);
  return std::string(s) + std::string(n < width ? width - n : 0, ' ');
}

std::string pad_left(std::string_view s, size_t width) {
  const size_t n = cp_length(s);
  return std::string(n < width ? width - n : 0, ' ') + std::string(s);
}

std::string grouped(const Value& v) {
  if (!v.is_number()) return str(v);
  std::string text = repr(v);
  if (text.find_first_of("en") != std::string::npos) return text;  // exponent, nan, inf
  const size_t sign = text[0] == '-' ? 1 : 0;
  return group_digits(std::move(text), sign);
}

}  // namespace velk
