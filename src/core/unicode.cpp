// Code-point helpers on UTF-8 text. Case mapping and character classes come
// from ICU; the rest is plain UTF-8 walking. Lone surrogates (which the JSON
// reader may produce) survive every conversion here, as they do in a Python
// string.
#include "core/unicode.h"

#include <unicode/uchar.h>
#include <unicode/ustring.h>
#include <unicode/utf16.h>

#include <cstdint>
#include <cstring>

#include "core/errors.h"
#include "core/utf8.h"

namespace velk {

// Counts code points by skipping eight-byte words of pure ASCII at once, and decodes one sequence
// with utf8::next where a word holds a high byte or fewer than eight bytes remain.
size_t cp_length(std::string_view s) {
  size_t n = 0;
  for (size_t i = 0; i < s.size(); ++n) {
    uint64_t word;  // each byte of an ASCII word is a code point
    for (; i + sizeof word <= s.size(); i += sizeof word, n += sizeof word) {
      std::memcpy(&word, s.data() + i, sizeof word);
      if (utf8::word::has_high(word)) break;
    }
    // Leaving here skips the loop's ++n, which would otherwise count a code point past the end.
    if (i == s.size()) break;
    utf8::next(s, i);
  }
  return n;
}

namespace {

// Byte offset of code point `index`, or s.size() when the text is shorter.
size_t byte_offset(std::string_view s, int64_t index) {
  size_t i = 0;
  for (int64_t k = 0; k < index && i < s.size(); ++k) utf8::next(s, i);
  return i;
}

// Python-style slice bound: with length 5, -1 becomes 4, -7 becomes 0 and 9 becomes 5.
int64_t clamp_index(int64_t index, int64_t length) {
  if (index < 0) index += length;
  if (index < 0) return 0;
  return index > length ? length : index;
}

}  // namespace

std::string cp_slice(std::string_view s, int64_t start, int64_t stop) {
  // The length is counted only for a negative index; otherwise INT64_MAX leaves both indices
  // unclamped above, and byte_offset stops at the end of the text.
  bool needs_length = start < 0 || stop < 0;
  int64_t length = needs_length ? static_cast<int64_t>(cp_length(s)) : INT64_MAX;
  start = clamp_index(start, length);
  stop = clamp_index(stop, length);
  if (start >= stop) return {};
  size_t from = byte_offset(s, start);
  // The stop offset is walked from `from` on, so no part of the text is decoded twice: for "héllo"
  // with 1 and 3 the result is "él".
  size_t to = from + byte_offset(s.substr(from), stop - start);
  return std::string(s.substr(from, to - from));
}

std::u32string to_u32(std::string_view s) {
  std::u32string out;
  out.reserve(s.size());
  for (size_t i = 0; i < s.size();) out += utf8::next(s, i);
  return out;
}

std::string to_utf8(std::u32string_view s) {
  std::string out;
  out.reserve(s.size());
  for (char32_t cp : s) utf8::append(out, cp);
  return out;
}

void append_utf8(std::string& out, char32_t cp) { utf8::append(out, cp); }

// Rejects encoded surrogates and any bytes other than EF BF BD that utf8::next decodes to
// kReplacement, so a genuine U+FFFD passes.
bool is_valid_utf8(std::string_view s) {
  for (size_t i = 0; i < s.size();) {
    // Runs of ASCII, by far the most text, pass eight bytes at a time.
    uint64_t word;
    while (i + sizeof word <= s.size()) {
      std::memcpy(&word, s.data() + i, sizeof word);
      if (utf8::word::has_high(word)) break;
      i += sizeof word;
    }
    if (i == s.size()) break;
    // An ASCII byte in a tail under eight bytes, or ahead of the high byte in a word that broke
    // the loop, moves on by one.
    if (static_cast<unsigned char>(s[i]) < 0x80) {
      ++i;
      continue;
    }
    size_t at = i;
    char32_t cp = utf8::next(s, i);
    if (utf8::is_surrogate(cp)) return false;
    if (cp == utf8::kReplacement && s.substr(at, i - at) != "\xEF\xBF\xBD") return false;
  }
  return true;
}

namespace {

std::u16string to_utf16(std::string_view s) {
  std::u16string out;
  out.reserve(s.size());
  for (size_t i = 0; i < s.size();) {
    char32_t cp = utf8::next(s, i);
    // Below U+10000 a code point is one unit, lone surrogates included; higher ones become a lead
    // and trail pair.
    if (cp < 0x10000) {
      out += static_cast<char16_t>(cp);  // a lone surrogate stays one unit
    } else {
      out += static_cast<char16_t>(U16_LEAD(cp));
      out += static_cast<char16_t>(U16_TRAIL(cp));
    }
  }
  return out;
}

std::string from_utf16(const std::u16string& s) {
  std::string out;
  out.reserve(s.size());
  for (size_t i = 0; i < s.size(); ++i) {
    char32_t cp = s[i];
    // Only a lead unit followed by a trail unit is joined; any unpaired unit is written as itself,
    // so lone surrogates survive the round trip.
    if (U16_IS_LEAD(cp) && i + 1 < s.size() && U16_IS_TRAIL(s[i + 1]))
      cp = U16_GET_SUPPLEMENTARY(cp, s[++i]);
    utf8::append(out, cp);
  }
  return out;
}

using CaseMapper = int32_t (*)(UChar*, int32_t, const UChar*, int32_t, const char*, UErrorCode*);

// Converts to UTF-16 for ICU and sizes the output at the input plus 16 units; on overflow it
// resizes to the length ICU reports and calls once more.
std::string map_case(std::string_view s, CaseMapper mapper) {
  std::u16string src = to_utf16(s);
  std::u16string dst(src.size() + 16, u'\0');
  for (int attempt = 0; attempt < 2; ++attempt) {
    UErrorCode status = U_ZERO_ERROR;
    int32_t n = mapper(reinterpret_cast<UChar*>(dst.data()), static_cast<int32_t>(dst.size()),
                       reinterpret_cast<const UChar*>(src.data()),
                       static_cast<int32_t>(src.size()), "", &status);
    if (status == U_BUFFER_OVERFLOW_ERROR) {
      dst.assign(static_cast<size_t>(n), u'\0');
      continue;
    }
    if (U_FAILURE(status)) throw RuntimeError(std::string("case mapping failed: ") + u_errorName(status));
    dst.resize(static_cast<size_t>(n));
    return from_utf16(dst);
  }
  throw RuntimeError("case mapping failed");
}

}  // namespace

std::string to_upper(std::string_view s) { return map_case(s, u_strToUpper); }
std::string to_lower(std::string_view s) { return map_case(s, u_strToLower); }

bool is_space(char32_t cp) {
  // ASCII white space is tab through carriage return, 0x1C to 0x1F and the blank.
  if (cp < 0x80) return (cp >= 0x09 && cp <= 0x0D) || (cp >= 0x1C && cp <= 0x20);
  switch (cp) {
    case 0x85: case 0xA0: case 0x1680: case 0x2028: case 0x2029:
    case 0x202F: case 0x205F: case 0x3000:
      return true;
    default:
      return cp >= 0x2000 && cp <= 0x200A;
  }
}

bool is_printable(char32_t cp) {
  // The blank is the only separator counted printable; values past U+10FFFF are refused before
  // u_charType sees them.
  if (cp == ' ') return true;
  if (cp > 0x10FFFF) return false;
  switch (u_charType(static_cast<UChar32>(cp))) {
    case U_CONTROL_CHAR:
    case U_FORMAT_CHAR:
    case U_SURROGATE:
    case U_PRIVATE_USE_CHAR:
    case U_UNASSIGNED:
    case U_LINE_SEPARATOR:
    case U_PARAGRAPH_SEPARATOR:
    case U_SPACE_SEPARATOR:
      return false;
    default:
      return true;
  }
}

namespace {

// The end of a run of white space starting at i, or i itself.
size_t skip_space(std::string_view s, size_t i) {
  while (i < s.size()) {
    size_t next = i;
    if (!is_space(utf8::next(s, next))) break;
    i = next;
  }
  return i;
}

size_t skip_word(std::string_view s, size_t i) {
  while (i < s.size()) {
    size_t next = i;
    if (is_space(utf8::next(s, next))) break;
    i = next;
  }
  return i;
}

}  // namespace

std::string strip(std::string_view s) {
  size_t begin = skip_space(s, 0);
  size_t end = begin;
  // end follows the end of the last word, so trailing white space is dropped; text that is all
  // white space gives begin == end and an empty string.
  for (size_t i = begin; i < s.size();) {
    i = skip_word(s, i);
    end = i;
    i = skip_space(s, i);
  }
  return std::string(s.substr(begin, end - begin));
}

std::vector<std::string> split_ws(std::string_view s) {
  std::vector<std::string> words;
  // Leading, trailing and repeated white space yield no empty words: ' a  b ' gives a and b.
  for (size_t i = skip_space(s, 0); i < s.size(); i = skip_space(s, i)) {
    size_t end = skip_word(s, i);
    words.emplace_back(s.substr(i, end - i));
    i = end;
  }
  return words;
}

}  // namespace velk
