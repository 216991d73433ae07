/*
 * Encodes a list of texts through the JSON value writer, and decodes with a hand-written scanner
 * for the one-line form `["a", "b"]` before falling back to the full JSON parser. The scanner
 * gives up with false on the first byte outside that form, and decode_string_list then clears
 * whatever it had pushed and parses the whole text again, so both paths yield the same list for
 * any text the scanner accepts.
 */
#include "engine/string_list_codec.h"

#include "core/unicode.h"
#include "core/errors.h"
#include "core/json.h"
#include "core/value.h"

namespace velk {
namespace {

// Returns -1 for any character that is not a hex digit, which read_u4 treats as malformed.
int hex_digit(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// Reads \uXXXX at s[i] (after the backslash and 'u'); -1 when malformed.
long read_u4(std::string_view s, size_t i) {
  // Fewer than four characters left means a truncated escape.
  if (i + 4 > s.size()) return -1;
  long v = 0;
  for (size_t k = 0; k < 4; ++k) {
    int d = hex_digit(s[i + k]);
    if (d < 0) return -1;
    v = v * 16 + d;
  }
  return v;
}

// The fast path: false when the text leaves the simple form.
bool decode_simple(std::string_view s, std::vector<std::string>& out) {
  size_t i = 0;
  // The shortest acceptable text is "[]", so anything under two bytes or not opening with '[' goes
  // to the full parser.
  if (s.size() < 2 || s[i++] != '[') return false;
  // An empty list counts only when the ']' is the final byte; trailing text fails the fast path.
  if (s[i] == ']') return i + 1 == s.size();
  for (;;) {
    if (i >= s.size() || s[i++] != '"') return false;
    std::string item;
    for (;;) {
      if (i >= s.size()) return false;
      char c = s[i++];
      if (c == '"') break;
      if (c != '\\') {
        item += c;
        continue;
      }
      if (i >= s.size()) return false;
      char e = s[i++];
      switch (e) {
        case '"':
          item += '"';
          break;
        case '\\':
          item += '\\';
          break;
        case '/':
          item += '/';
          break;
        case 'n':
          item += '\n';
          break;
        case 'r':
          item += '\r';
          break;
        case 't':
          item += '\t';
          break;
        case 'b':
          item += '\b';
          break;
        case 'f':
          item += '\f';
          break;
        case 'u': {
          long cp = read_u4(s, i);
          if (cp < 0) return false;
          i += 4;
          if (cp >= 0xD800 && cp < 0xDC00 && i + 6 <= s.size() && s[i] == '\\' && s[i + 1] == 'u') {
            long lo = read_u4(s, i + 2);
            if (lo >= 0xDC00 && lo < 0xE000) {
              cp = 0x10000 + ((cp - 0xD800) << 10) + (lo - 0xDC00);
              i += 6;
            }
          }
          append_utf8(item, static_cast<char32_t>(cp));
          break;
        }
        default:
          return false;
      }
    }
    out.push_back(std::move(item));
    if (i >= s.size()) return false;
    if (s[i] == ']') return i + 1 == s.size();
    // Items must be separated by exactly a comma and one space; any other spacing falls to the
    // full parser.
    if (s.compare(i, 2, ", ") != 0) return false;
    i += 2;
  }
}

}  // namespace

std::string encode_string_list(const std::vector<std::string>& items) {
  List list;
  list.reserve(items.size());
  for (const std::string& s : items) list.emplace_back(s);
  return to_json(Value(std::move(list)));
}

std::vector<std::string> decode_string_list(std::string_view json) {
  std::vector<std::string> out;
  if (decode_simple(json, out)) return out;
  // The fast path may have pushed items before failing, so they are dropped before parsing again.
  out.clear();
  Value v = parse_json(json);
  if (!v.is_list()) throw ValueError("not a list of texts: " + std::string(json));
  for (const Value& item : v.as_list()) {
    if (!item.is_str()) throw ValueError("not a list of texts: " + std::string(json));
    out.push_back(item.as_str());
  }
  return out;
}

}  // namespace velk
