/*
 * Formats relative ages, one-line previews cut at a count of UTF-8 code points, fixed two-decimal
 * numbers and ASCII-lowercased words.
 */
#include "engine/text_format.h"

#include <cstdio>

namespace velk {

std::string age_label(int64_t ts_ms, int64_t now_ms) {
  // Integer division truncates, so 89 minutes gives "89m ago", 90 gives "1h ago" and 2159 gives
  // "35h ago". A timestamp in the future gives "just now".
  int64_t minutes = (now_ms - ts_ms) / 60000;
  if (minutes < 1) return "just now";
  if (minutes < 90) return std::to_string(minutes) + "m ago";
  if (minutes < 36 * 60) return std::to_string(minutes / 60) + "h ago";
  return std::to_string(minutes / (60 * 24)) + "d ago";
}

std::string one_line(std::string_view text, size_t max_chars) {
  std::string out;
  size_t chars = 0;
  bool space = false;
  for (size_t i = 0; i < text.size(); ++i) {
    unsigned char c = static_cast<unsigned char>(text[i]);
    if (c == ' ' || c == '\n' || c == '\r' || c == '\t') {
      // A space is only pending once something has been written, so leading and trailing white
      // space never appear.
      space = !out.empty();
      continue;
    }
    // UTF-8 continuation bytes (10xxxxxx) are copied without being counted, so a code point is
    // never split.
    bool starts_char = (c & 0xC0) != 0x80;
    if (starts_char) {
      if (space) {
        // A pending space is written only if a code point can still follow it.
        if (chars + 1 >= max_chars) return out + "…";
        out += ' ';
        ++chars;
        space = false;
      }
      if (chars == max_chars) return out + "…";
      ++chars;
    }
    out += static_cast<char>(c);
  }
  return out;
}

std::string two_decimals(double x) {
  char buf[32];
  std::snprintf(buf, sizeof buf, "%.2f", x);
  return buf;
}

std::string lower_ascii(std::string_view s) {
  std::string out(s);
  for (char& c : out)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c + 32);
  return out;
}

}  // namespace velk
