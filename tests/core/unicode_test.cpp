/*
 * Tests the UTF-8 helpers: code-point length and Python-style slicing, conversion to and from
 * UTF-32 with U+FFFD for bad bytes, strict validity, full case mapping, the space and printable
 * classes, and strip and split on Unicode whitespace. One test inserts each byte sequence at every
 * offset of an ASCII run, so a walk over whole words must give the same verdicts and counts as the
 * byte-by-byte walk.
 */
#include "core/unicode.h"

#include <gtest/gtest.h>

namespace velk {
namespace {

const std::string kCafe = "caf\xC3\xA9";             // 4 code points, 5 bytes
const std::string kMixed = "a\xC3\xA9\xE2\x82\xAC\xF0\x9F\x98\x80z";  // a é € 😀 z

TEST(Unicode, LengthCountsCodePoints) {
  EXPECT_EQ(cp_length(""), 0u);
  EXPECT_EQ(cp_length(kCafe), 4u);
  EXPECT_EQ(cp_length(kMixed), 5u);
  EXPECT_EQ(cp_length("\xFF" "a"), 2u);  // an invalid byte counts as one
}

TEST(Unicode, SliceHasPythonSemantics) {
  struct Case {
    int64_t start, stop;
    std::string out;
  } cases[] = {
      {0, 2, "a\xC3\xA9"},
      {1, 4, "\xC3\xA9\xE2\x82\xAC\xF0\x9F\x98\x80"},
      {3, 100, "\xF0\x9F\x98\x80z"},
      {-2, 5, "\xF0\x9F\x98\x80z"},
      {0, -1, "a\xC3\xA9\xE2\x82\xAC\xF0\x9F\x98\x80"},
      {-100, 1, "a"},
      {3, 2, ""},
      {5, 9, ""},
      {-1, -2, ""},
  };
  // Indices count code points. Negative ones count from the end, bounds out of range are clamped,
  // and a stop at or before the start gives empty text. On the five code points of kMixed, -2:5
  // means 3:5.
  for (const Case& c : cases)
    EXPECT_EQ(cp_slice(kMixed, c.start, c.stop), c.out) << c.start << ":" << c.stop;
}

TEST(Unicode, Conversions) {
  EXPECT_EQ(to_u32(kMixed), U"a\u00e9\u20ac\U0001F600z");
  EXPECT_EQ(to_utf8(U"a\u00e9\u20ac\U0001F600z"), kMixed);
  // Each stray byte and each cut-off sequence becomes one U+FFFD: the \xFF gives one, and the
  // truncated two-byte tail gives one more.
  EXPECT_EQ(to_u32("a\xFF" "b\xE2\x82"), U"a\uFFFDb\uFFFD");
  std::string out = "x";
  append_utf8(out, 0x20AC);
  EXPECT_EQ(out, "x\xE2\x82\xAC");
}

TEST(Unicode, Validity) {
  EXPECT_TRUE(is_valid_utf8(kMixed));
  EXPECT_TRUE(is_valid_utf8("\xEF\xBF\xBD"));  // U+FFFD itself
  // Rejected, in order: bytes that never start a sequence, a truncated sequence, overlong
  // encodings, an encoded surrogate, a value above U+10FFFF, and a lone continuation byte.
  for (const char* bad : {"\xFF", "\xC3", "\xC0\x80", "\xE0\x80\x80", "\xED\xA0\x80",
                          "\xF4\x90\x80\x80", "\x80"})
    EXPECT_FALSE(is_valid_utf8(bad)) << bad;
}

// Long ASCII runs are walked a word at a time: a sequence is judged and
// counted the same wherever it falls against the word boundaries.
TEST(Unicode, WordAtATimeWalksAgreeAtEveryOffset) {
  // Offsets 0 through 19 put each inserted sequence before, inside and after the run, at every
  // alignment against any word boundary within it.
  const std::string ascii(19, 'a');
  struct Case {
    const char* bytes;
    bool valid;
    size_t code_points;
  } cases[] = {{"\xFF", false, 1},         {"\xC3", false, 1},     {"\xED\xA0\x80", false, 1},
               {"\x80", false, 1},         {"\xC3\xA9", true, 1}, {"\xE2\x82\xAC", true, 1},
               {"\xF0\x9F\x98\x80", true, 1}, {"\xEF\xBF\xBD", true, 1}, {"\xC3\xA9\xFF" "b", false, 3}};
  // The last case mixes a valid two-byte letter, an invalid byte and an ASCII letter: three code
  // points, and the text is invalid.
  for (size_t at = 0; at <= ascii.size(); ++at) {
    for (const Case& c : cases) {
      std::string text = ascii;
      text.insert(at, c.bytes);
      EXPECT_EQ(is_valid_utf8(text), c.valid) << "at " << at << ": " << text;
      EXPECT_EQ(cp_length(text), ascii.size() + c.code_points) << "at " << at << ": " << text;
    }
  }
}

TEST(Unicode, CaseMappingIsFull) {
  // Mapping can change length, as ß becoming SS shows. A capital sigma at the end of a word lowers
  // to final sigma. A lone surrogate passes through unchanged while the ASCII after it is still
  // mapped.
  EXPECT_EQ(to_upper("stra\xC3\x9F" "e"), "STRASSE");  // ß -> SS
  EXPECT_EQ(to_upper(kCafe), "CAF\xC3\x89");
  EXPECT_EQ(to_lower("CAF\xC3\x89 ABC"), "caf\xC3\xA9 abc");
  EXPECT_EQ(to_lower("\xCE\x9F\xCE\xA3"), "\xCE\xBF\xCF\x82");  // final sigma
  EXPECT_EQ(to_upper("i"), "I");  // root locale, not Turkish
  EXPECT_EQ(to_upper("\xED\xA0\x80x"), "\xED\xA0\x80X");  // lone surrogate kept
}

TEST(Unicode, SpaceAndPrintableClasses) {
  // Besides the ASCII whitespace, is_space takes the separator controls 0x1C to 0x1F, U+0085, the
  // no-break and wide spaces, and the line and paragraph separators. U+200B, U+180E and U+FEFF are
  // excluded.
  for (char32_t cp : {0x09, 0x0A, 0x0D, 0x1C, 0x1F, 0x20, 0x85, 0xA0, 0x1680, 0x2000, 0x200A,
                      0x2028, 0x2029, 0x202F, 0x205F, 0x3000})
    EXPECT_TRUE(is_space(cp)) << std::hex << uint32_t{cp};
  for (char32_t cp : {0x08, 0x0E, 0x1B, 0x21, 0x200B, 0x180E, 0xFEFF})
    EXPECT_FALSE(is_space(cp)) << std::hex << uint32_t{cp};

  for (char32_t cp : {0x20, 0x41, 0xE9, 0x20AC, 0x1F600})
    EXPECT_TRUE(is_printable(cp)) << std::hex << uint32_t{cp};
  // is_printable is false for controls, for every separator except the ASCII space, and for
  // format, surrogate, private-use and unassigned code points. It is also false for anything past
  // U+10FFFF.
  for (char32_t cp : {0x0A, 0x7F, 0xA0, 0xAD, 0x2028, 0xD800, 0xE000, 0x0378, 0x110000})
    EXPECT_FALSE(is_printable(cp)) << std::hex << uint32_t{cp};
}

TEST(Unicode, StripAndSplit) {
  // strip removes multi-byte spaces from both ends and keeps inner spaces. split_ws splits on any
  // run of Unicode whitespace, drops empty pieces, and leaves non-ASCII letters whole.
  EXPECT_EQ(strip(" \t\xC2\xA0 a b \xE3\x80\x80\n"), "a b");
  EXPECT_EQ(strip("   "), "");
  EXPECT_EQ(strip("x"), "x");
  EXPECT_EQ(split_ws("  one\ttwo\xE2\x80\x83three  "),
            (std::vector<std::string>{"one", "two", "three"}));
  EXPECT_TRUE(split_ws(" \n ").empty());
  EXPECT_EQ(split_ws("caf\xC3\xA9"), std::vector<std::string>{kCafe});
}

}  // namespace
}  // namespace velk
