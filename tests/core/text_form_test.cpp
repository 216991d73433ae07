/*
 * Checks how values become text: repr and str quoting and escaping, fixed-point output of doubles,
 * round_to with positive and negative places, padding by code point and thousands grouping. The
 * fixed tests pair hand-picked cases with values from an xorshift generator and compare each
 * result with snprintf's "%.*f". The random loops use ASSERT, so the first mismatch stops the loop
 * and prints its input. Each test calls the free functions directly and shares no state with the
 * others.
 */
#include "core/text_form.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <limits>

#include "core/errors.h"

namespace velk {
namespace {

// NaN and infinity are shared by the repr, fixed and round_to cases; fixed prints -kNan as plain
// nan, so the sign of a NaN never shows.
constexpr double kNan = std::numeric_limits<double>::quiet_NaN();
constexpr double kInf = std::numeric_limits<double>::infinity();

TEST(Repr, Scalars) {
  EXPECT_EQ(repr(Value()), "None");
  EXPECT_EQ(repr(Value(true)), "True");
  EXPECT_EQ(repr(Value(false)), "False");
  EXPECT_EQ(repr(Value(-12)), "-12");
  EXPECT_EQ(repr(Value(BigInt{"123456789012345678901234567890"})), "123456789012345678901234567890");
  // A finite double always shows a point or an exponent, so it never reads as an integer: 1.0
  // keeps its .0, while 1e-07 and 1e16 switch to exponent form with at least two exponent digits.
  EXPECT_EQ(repr(Value(1.0)), "1.0");
  EXPECT_EQ(repr(Value(1e-07)), "1e-07");
  EXPECT_EQ(repr(Value(1e16)), "1e+16");
  EXPECT_EQ(repr(Value(kNan)), "nan");
  EXPECT_EQ(repr(Value(kInf)), "inf");
  EXPECT_EQ(repr(Value(-kInf)), "-inf");
}

TEST(Repr, Containers) {
  EXPECT_EQ(repr(List{"decision", "testing"}), "['decision', 'testing']");
  EXPECT_EQ(repr(List{}), "[]");
  // Object keys keep insertion order; the key it's holds a single quote and no double quote, so it
  // is quoted with double quotes, and nested values use their repr forms None and True.
  Value v = Object{{"k", List{1, 2.5, nullptr, true}}, {"it's", Object{}}};
  EXPECT_EQ(repr(v), "{'k': [1, 2.5, None, True], \"it's\": {}}");
}

TEST(Repr, TextQuotingAndEscapes) {
  struct Case {
    std::string in;
    const char* out;
  } cases[] = {
      {"plain", "'plain'"},
      {"", "''"},
      {"it's", "\"it's\""},
      {"say \"hi\"", "'say \"hi\"'"},
      {"it's \"both\"", "'it\\'s \"both\"'"},
      {"back\\slash", "'back\\\\slash'"},
      {"a\nb\rc\td", "'a\\nb\\rc\\td'"},
      {std::string("\x00\x1b\x7f", 3), "'\\x00\\x1b\\x7f'"},
      {"caf\xC3\xA9 \xE2\x80\x94 \xF0\x9F\x98\x80", "'caf\xC3\xA9 \xE2\x80\x94 \xF0\x9F\x98\x80'"},
      {"\xC2\xA0", "'\\xa0'"},              // no-break space: Zs
      {"\xC2\xAD", "'\\xad'"},              // soft hyphen: Cf
      {"\xE2\x80\x8B", "'\\u200b'"},        // zero width space: Cf
      {"\xE2\x80\xA8", "'\\u2028'"},        // line separator: Zl
      {"\xE3\x80\x80", "'\\u3000'"},        // ideographic space: Zs
      {"\xEE\x80\x80", "'\\ue000'"},        // private use
      {"\xF3\xA0\x80\x81", "'\\U000e0001'"},  // language tag: Cf
      {"\xED\xA0\x80", "'\\ud800'"},        // lone surrogate from the JSON reader
  };
  for (const Case& c : cases) EXPECT_EQ(repr_str(c.in), c.out) << c.in;
}

TEST(Str, TopLevelTextStandsAsItself) {
  // str differs from repr only for text at the top level, which comes out unquoted; text inside a
  // list is still quoted.
  EXPECT_EQ(str(Value("it's")), "it's");
  EXPECT_EQ(str(List{"a"}), "['a']");
  EXPECT_EQ(str(Value(2.0)), "2.0");
  EXPECT_EQ(str(Value()), "None");
}

TEST(Fixed, RoundsTheExactBinaryValueTiesToEven) {
  struct Case {
    double x;
    int decimals;
    const char* out;
  } cases[] = {
      {0.125, 2, "0.12"},   // exact tie: even digit
      {0.375, 2, "0.38"},   // exact tie: even digit
      {2.675, 2, "2.67"},   // binary value lies below the tie
      {-0.005, 2, "-0.01"}, // binary value lies beyond the tie
      {1, 2, "1.00"},
      {0.5, 0, "0"},
      {1.5, 0, "2"},
      {2.5, 0, "2"},
      {-0.001, 2, "-0.00"},
      {0.91, 2, "0.91"},
      {1e20, 2, "100000000000000000000.00"},
      {123.456, 1, "123.5"},
      {kNan, 2, "nan"},
      {-kNan, 2, "nan"},
      {kInf, 2, "inf"},
      {-kInf, 2, "-inf"},
  };
  // fixed rounds the exact binary value, not its shortest decimal form. 2.675 is stored a little
  // below 2.675, so it gives 2.67. 0.125 is an exact tie, so it goes to the even digit 2. -0.001
  // at two places keeps its sign as -0.00.
  for (const Case& c : cases) EXPECT_EQ(fixed(c.x, c.decimals), c.out) << c.x;
}

// fixed() must give printf's digits for every double and precision,
// including texts longer than any small buffer.
TEST(Fixed, MatchesPrintfForAnyDoubleAndPrecision) {
  auto printf_fixed = [](double x, int decimals) {
    // snprintf with a null buffer returns the length it needs; one byte is added for the
    // terminator, then the string is resized to the written length. This drops the NUL and lets it
    // hold the 309 integer digits of DBL_MAX or 330 places.
    std::string out(std::snprintf(nullptr, 0, "%.*f", decimals, x) + 1, '\0');
    out.resize(std::snprintf(out.data(), out.size(), "%.*f", decimals, x));
    return out;
  };
  // At 330 places denorm_min, about 4.9e-324, still prints nonzero digits, since its first
  // significant digit is at the 324th place.
  const double extremes[] = {std::numeric_limits<double>::max(), -std::numeric_limits<double>::max(),
                             std::numeric_limits<double>::denorm_min(), 1e100, -1e-100, 0.0, -0.0};
  for (double x : extremes)
    for (int decimals : {0, 2, 20, 330}) EXPECT_EQ(fixed(x, decimals), printf_fixed(x, decimals)) << x;
  // A fixed nonzero seed makes the 20000 cases the same on every run, so a failure can be
  // reproduced.
  uint64_t bits = 0x9E3779B97F4A7C15u;
  for (int i = 0; i < 20000; ++i) {
    // The 13, 7, 17 shift triple is a 64-bit xorshift step; its bits are then reinterpreted as a
    // double, so signs and exponents spread over the whole range.
    bits ^= bits << 13, bits ^= bits >> 7, bits ^= bits << 17;
    double x;
    std::memcpy(&x, &bits, sizeof x);
    // Patterns with an all-ones exponent give NaN or infinity; they are left out here and covered
    // by the table test.
    if (!std::isfinite(x)) continue;
    // decimals runs from 0 to 23, taken from the same bits as the value.
    const int decimals = static_cast<int>(bits % 24);
    ASSERT_EQ(fixed(x, decimals), printf_fixed(x, decimals)) << x << " " << decimals;
    const double score = static_cast<double>(bits % 200001) / 100000.0;  // 0 .. 2 with five places, like scores
    ASSERT_EQ(fixed(score, 2), printf_fixed(score, 2)) << score;
  }
}

// Numbers of moderate size and few places take an exact integer path: it
// must agree with printf at its edges (ties, the largest and smallest
// binary exponents it takes, carries into a new digit) and at random.
TEST(Fixed, IntegerPathMatchesPrintf) {
  // A 512-byte buffer is enough here: every value stays below about 2^64 and gets at most 10
  // places.
  auto printf_fixed = [](double x, int decimals) {
    char buf[512];
    std::snprintf(buf, sizeof buf, "%.*f", decimals, x);
    return std::string(buf);
  };
  // The edges sit on or near ties (0.5, 2.5, 1.005, 99.995), on the largest exact integers (2^52 -
  // 0.5, 2^52, 2^53 - 1), on small powers of two down to 2^-75, and near 2^64; 999.9995 and 99.995
  // can carry into a new leading digit.
  const double edges[] = {0.5, 0.25, 0.125, 0.0625, 1.5, 2.5, -2.5, 0.005, 1.005, 99.995, 0.045, 9.5,
                          999.9995, 4503599627370495.5, 4503599627370496.0, 9007199254740991.0,
                          std::ldexp(1.0, -74), std::ldexp(1.0, -75), std::ldexp(3.0, -76), 1e-22, 5e-23,
                          123456.789, 1e19, 1.8446744073709552e19, -0.0, 0.0};
  for (double x : edges)
    for (int decimals = 0; decimals <= 10; ++decimals) EXPECT_EQ(fixed(x, decimals), printf_fixed(x, decimals)) << x;
  uint64_t bits = 0xD1B54A32D192ED03u;
  for (int i = 0; i < 50000; ++i) {
    bits ^= bits << 13, bits ^= bits >> 7, bits ^= bits << 17;
    // x is a 53-bit integer from the top bits scaled by 2^0 down to 2^-129, so each value is exact
    // and its fraction has up to 129 binary places.
    const double x = std::ldexp(static_cast<double>(bits >> 11), -static_cast<int>(bits % 130));
    const int decimals = static_cast<int>((bits >> 8) % 11);
    ASSERT_EQ(fixed(x, decimals), printf_fixed(x, decimals)) << x << " " << decimals;
  }
}

TEST(RoundTo, MatchesPythonRound) {
  struct Case {
    double x;
    int n;
    double out;
  } cases[] = {
      {2.675, 2, 2.67},      {0.125, 2, 0.12},   {0.375, 2, 0.38}, {1.005, 2, 1.0},
      {2.5, 0, 2.0},         {3.5, 0, 4.0},      {-2.5, 0, -2.0},  {0.1 + 0.2, 2, 0.3},
      {1250.0, -2, 1200.0},  {1350.0, -2, 1400.0}, {1250.5, -2, 1300.0},
      {149.7, -2, 100.0},    {950.0, -2, 1000.0},  {49.0, -2, 0.0},
      {5000.0, -4, 0.0},     {15000.0, -4, 20000.0}, {123.456, 400, 123.456},
      {1e-320, 5, 0.0},
  };
  // Ties go to even on the exact binary value, and negative n rounds to tens, hundreds and so on.
  // 1250 at -2 is a tie and gives the even 1200, while 1250.5 lies past the tie and gives 1300. A
  // huge n such as 400 returns the input unchanged.
  for (const Case& c : cases) EXPECT_EQ(round_to(c.x, c.n), c.out) << c.x << " " << c.n;
  // Rounding a small negative number to zero keeps negative zero; the sign bit is checked because
  // -0.0 == 0.0.
  EXPECT_TRUE(std::signbit(round_to(-0.001, 2)));
  EXPECT_TRUE(std::isnan(round_to(kNan, 2)));
  EXPECT_EQ(round_to(kInf, 2), kInf);
  // Rounding DBL_MAX to a multiple of 1e308 gives 2e308, which is past the double range; this must
  // raise an Error named OverflowError, not return inf.
  try {
    round_to(1.7976931348623157e308, -308);
    ADD_FAILURE() << "no overflow";
  } catch (const Error& e) {
    EXPECT_EQ(e.name(), "OverflowError");
  }
}

TEST(Pad, CountsCharactersAndNeverCuts) {
  // Widths count code points, not bytes: caf plus a two-byte letter is four characters, so width 5
  // adds one space, and text already wider comes back whole.
  EXPECT_EQ(pad_right("ab", 4), "ab  ");
  EXPECT_EQ(pad_left("ab", 4), "  ab");
  EXPECT_EQ(pad_right("caf\xC3\xA9", 5), "caf\xC3\xA9 ");
  EXPECT_EQ(pad_right("abcdef", 4), "abcdef");
  EXPECT_EQ(pad_left("123456", 5), "123456");
}

TEST(Grouped, CommasBetweenThousands) {
  struct Case {
    Value v;
    const char* text;
  } cases[] = {
      {0, "0"},           {999, "999"},          {1000, "1,000"},
      {10000, "10,000"},  {-1234567, "-1,234,567"}, {1234.5, "1,234.5"},
      {-1000.25, "-1,000.25"}, {1e16, "1e+16"},  {BigInt{"12345678901234567890"}, "12,345,678,901,234,567,890"},
      {Value("1000"), "1000"}, {Value(), "None"},
  };
  // Commas go only into the integer part, left of the point. 1e16 keeps its exponent form without
  // commas, and text and None come back as their str forms, so "1000" stays ungrouped.
  for (const Case& c : cases) EXPECT_EQ(grouped(c.v), c.text) << c.text;
}

}  // namespace
}  // namespace velk
