// Byte-level UTF-8 decoding shared by the JSON writers and the Unicode
// helpers. Decoding is lenient in one way on purpose: a surrogate code point
// encoded in three bytes is accepted, because the JSON reader stores lone
// \ud800-style escapes that way and the writers must give them back.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

namespace velk::utf8 {

constexpr char32_t kReplacement = 0xFFFD;

inline bool is_continuation(unsigned char c) { return (c & 0xC0) == 0x80; }

// Word-at-a-time byte tests on eight bytes read as one integer. Each is
// exact about whether any byte qualifies (not about which), so a caller
// skips a word only when the test is false and looks at its bytes otherwise.
namespace word {
constexpr uint64_t kOnes = 0x0101010101010101ull;
constexpr uint64_t kHighs = 0x8080808080808080ull;
// Some byte is below n (n at most 128).
constexpr bool has_below(uint64_t w, unsigned char n) { return ((w - kOnes * n) & ~w & kHighs) != 0; }
// Some byte equals c.
constexpr bool has(uint64_t w, unsigned char c) {
  const uint64_t x = w ^ (kOnes * c);
  return ((x - kOnes) & ~x & kHighs) != 0;
}
constexpr bool has_high(uint64_t w) { return (w & kHighs) != 0; }
}  // namespace word

// Decodes the code point at s[i] and advances i past it. An invalid sequence
// yields U+FFFD and advances past its longest valid-looking prefix (at least
// one byte), so a truncated character costs one replacement, not several.
inline char32_t next(std::string_view s, size_t& i) {
  unsigned char c = static_cast<unsigned char>(s[i++]);
  if (c < 0x80) return c;
  int extra;
  char32_t cp;
  char32_t lo = 0x80, hi = 0xBF;  // allowed range of the second byte
  if (c >= 0xC2 && c <= 0xDF) {
    extra = 1, cp = c & 0x1F;
  } else if (c >= 0xE0 && c <= 0xEF) {
    extra = 2, cp = c & 0x0F;
    if (c == 0xE0) lo = 0xA0;
  } else if (c >= 0xF0 && c <= 0xF4) {
    extra = 3, cp = c & 0x07;
    if (c == 0xF0) lo = 0x90;
    if (c == 0xF4) hi = 0x8F;
  } else {
    return kReplacement;
  }
  for (int k = 0; k < extra; ++k) {
    if (i >= s.size()) return kReplacement;
    unsigned char b = static_cast<unsigned char>(s[i]);
    if (k == 0 ? (b < lo || b > hi) : !is_continuation(b)) return kReplacement;
    cp = (cp << 6) | (b & 0x3F);
    ++i;
  }
  return cp;
}

inline bool is_surrogate(char32_t cp) { return cp >= 0xD800 && cp <= 0xDFFF; }

inline void append(std::string& out, char32_t cp) {
  if (cp < 0x80) {
    out += static_cast<char>(cp);
  } else if (cp < 0x800) {
    out += static_cast<char>(0xC0 | (cp >> 6));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  } else if (cp < 0x10000) {
    out += static_cast<char>(0xE0 | (cp >> 12));
    out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  } else if (cp <= 0x10FFFF) {
    out += static_cast<char>(0xF0 | (cp >> 18));
    out += static_cast<char>(0x80 | ((cp >> 12) & 0x3F));
    out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  } else {
    append(out, kReplacement);
  }
}

}  // namespace velk::utf8
