// The shortest round-trip text of a double, laid out the way JSON and the
// quoted notation show floats: positional for decimal exponents -4..15, else
// exponent form with a sign and at least two digits.
#include <charconv>
#include <cmath>
#include <cstdlib>
#include <string>

#include "core/json.h"

namespace velk {

void append_float(std::string& out, double d) {
  if (std::isnan(d)) {
    out += "NaN";
    return;
  }
  if (std::isinf(d)) {
    out += d < 0 ? "-Infinity" : "Infinity";
    return;
  }
  // The shortest digits in scientific form, e.g. "-1.2345e+02"; read back
  // into a sign, the digit string and the decimal exponent.
  char sci[32];
  const char* sci_end = std::to_chars(sci, sci + sizeof sci, d, std::chars_format::scientific).ptr;
  const char* p = sci;
  if (*p == '-') {
    out += '-';
    ++p;
  }
  char digits[24];
  size_t n = 0;
  for (; *p != 'e'; ++p)
    if (*p != '.') digits[n++] = *p;
  int exp = 0;
  std::from_chars(p + (p[1] == '+' ? 2 : 1), sci_end, exp);

  if (exp < -4 || exp > 15) {
    out += digits[0];
    if (n > 1) {
      out += '.';
      out.append(digits + 1, n - 1);
    }
    out += exp < 0 ? "e-" : "e+";
    const int mag = std::abs(exp);
    if (mag < 10) out += '0';
    char mag_text[4];
    out.append(mag_text, std::to_chars(mag_text, mag_text + sizeof mag_text, mag).ptr);
  } else if (exp < 0) {
    out += "0.";
    out.append(static_cast<size_t>(-exp - 1), '0');
    out.append(digits, n);
  } else {
    const size_t int_len = static_cast<size_t>(exp) + 1;
    if (n <= int_len) {
      out.append(digits, n);
      out.append(int_len - n, '0');
      out += ".0";
    } else {
      out.append(digits, int_len);
      out += '.';
      out.append(digits + int_len, n - int_len);
    }
  }
}

std::string format_float(double d) {
  std::string out;
  append_float(out, d);
  return out;
}

}  // namespace velk
