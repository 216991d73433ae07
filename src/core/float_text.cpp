// The shortest round-trip text of a double, laid out the way JSON and the
// quoted notation show floats: positional for decimal exponents -4..15, else
// exponent form with a sign and at least two digits.
#include <charconv>
#include <cmath>
#include <cstdlib>

#include "core/json.h"

namespace velk {

std::string format_float(double d) {
  if (std::isnan(d)) return "NaN";
  if (std::isinf(d)) return d < 0 ? "-Infinity" : "Infinity";

  char buf[64];
  auto res = std::to_chars(buf, buf + sizeof buf, d, std::chars_format::scientific);
  std::string_view sci(buf, res.ptr - buf);  // e.g. "-1.2345e+02"
  size_t e_at = sci.find('e');
  int exp = std::atoi(std::string(sci.substr(e_at + 1)).c_str());
  bool negative = sci[0] == '-';
  std::string digits;
  for (char c : sci.substr(0, e_at))
    if (c >= '0' && c <= '9') digits += c;

  std::string out = negative ? "-" : "";
  if (exp < -4 || exp > 15) {
    out += digits[0];
    if (digits.size() > 1) out += '.' + digits.substr(1);
    out += exp < 0 ? "e-" : "e+";
    int mag = std::abs(exp);
    if (mag < 10) out += '0';
    out += std::to_string(mag);
  } else if (exp < 0) {
    out += "0." + std::string(static_cast<size_t>(-exp - 1), '0') + digits;
  } else {
    size_t int_len = static_cast<size_t>(exp) + 1;
    if (digits.size() <= int_len) {
      out += digits + std::string(int_len - digits.size(), '0') + ".0";
    } else {
      out += digits.substr(0, int_len) + '.' + digits.substr(int_len);
    }
  }
  return out;
}

}  // namespace velk
