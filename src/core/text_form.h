// The default text forms of values, and fixed-decimal number formatting.
#pragma once

#include <string>
#include <string_view>

#include "core/value.h"

namespace velk {

// The quoted notation: None/True/False, ints, shortest floats (nan, inf,
// -inf), texts in single quotes (double quotes when the text holds a single
// quote and no double quote) with \\, \n, \r, \t and \x/\u/\U escapes for
// non-printable characters, lists as [a, b], objects as {'k': v}.
std::string repr(const Value& v);
std::string repr_str(std::string_view s);

// Like repr, except that a text stands as itself.
std::string str(const Value& v);

// Fixed point with `decimals` digits, rounded from the exact binary value
// with ties to even: fixed(0.125, 2) == "0.12", fixed(2.675, 2) == "2.67",
// fixed(-0.005, 2) == "-0.01", fixed(1, 2) == "1.00".
std::string fixed(double x, int decimals);

// A number with a comma between groups of three digits of its integer part:
// 10000 is "10,000", -1234567 is "-1,234,567", 1234.5 is "1,234.5"; a float
// in exponent form stays as it is. Anything else is str(v).
std::string grouped(const Value& v);

// Padded with blanks to `width` characters (code points), on the right or
// on the left; a longer text is never cut.
std::string pad_right(std::string_view s, size_t width);
std::string pad_left(std::string_view s, size_t width);

// round(x, n): the double nearest to x rounded to n decimals by the same rule.
double round_to(double x, int decimals);

}  // namespace velk
