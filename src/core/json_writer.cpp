// The JSON writers: the compact ASCII form, the indented form and the HTML
// embedding form. All three share one value walk and differ only in
// separators and in how a string's characters are escaped.
#include <charconv>
#include <cmath>
#include <cstring>

#include "core/json.h"
#include "core/utf8.h"

namespace velk {
namespace {

// Ascii escapes every code point from 0x7F up; Html keeps non-ASCII as raw UTF-8 except the
// characters that could break a script.
enum class Charset { Ascii, Html };

void append_u_escape(std::string& out, unsigned v) {
  static const char kHex[] = "0123456789abcdef";
  out += "\\u";
  for (int shift = 12; shift >= 0; shift -= 4) out += kHex[(v >> shift) & 0xF];
}

void append_code_point_escape(std::string& out, char32_t cp) {
  if (cp < 0x10000) {
    append_u_escape(out, cp);
    return;
  }
  cp -= 0x10000;
  append_u_escape(out, 0xD800 + (cp >> 10));
  append_u_escape(out, 0xDC00 + (cp & 0x3FF));
}

// The bytes that stand for themselves: printable ASCII that needs no
// escape. Runs of them are copied whole.
struct PlainBytes {
  bool ascii[256] = {};
  bool html[256] = {};
  // Built at compile time. Control bytes and bytes from 0x7F up stay false, so they always go
  // through the decoding path below.
  constexpr PlainBytes() {
    for (int c = 0x20; c < 0x7F; ++c) ascii[c] = html[c] = c != '"' && c != '\\';
    html['<'] = html['>'] = html['&'] = false;
  }
};
constexpr PlainBytes kPlain;

// Past the whole words from `i` on that hold only bytes plain in ASCII form.
size_t plain_words_end(std::string_view s, size_t i) {
  // Eight bytes at a time. A word with a control byte, a high-bit byte, a quote, a backslash or
  // DEL stops the scan at that word's start, and the byte loop in write_string goes on from there.
  uint64_t w;
  for (; i + sizeof w <= s.size(); i += sizeof w) {
    std::memcpy(&w, s.data() + i, sizeof w);
    if (utf8::word::has_below(w, 0x20) || utf8::word::has_high(w) || utf8::word::has(w, '"') ||
        utf8::word::has(w, '\\') || utf8::word::has(w, 0x7F))
      break;
  }
  return i;
}

void write_string(std::string& out, std::string_view s, Charset charset) {
  // Room for at least the unescaped text and both quotes.
  out.reserve(out.size() + s.size() + 2);
  out += '"';
  const bool* plain = charset == Charset::Ascii ? kPlain.ascii : kPlain.html;
  size_t i = 0;
  while (i < s.size()) {
    size_t run = i;
    // The word scan checks the ASCII table only; in Html form <, > and & are not plain, so there
    // only the byte loop runs.
    if (charset == Charset::Ascii) run = plain_words_end(s, run);
    while (run < s.size() && plain[static_cast<unsigned char>(s[run])]) ++run;
    out.append(s, i, run - i);
    i = run;
    if (i == s.size()) break;
    char32_t cp = utf8::next(s, i);
    switch (cp) {
      case '"': out += "\\\""; continue;
      case '\\': out += "\\\\"; continue;
      case '\n': out += "\\n"; continue;
      case '\r': out += "\\r"; continue;
      case '\t': out += "\\t"; continue;
      case '\b': out += "\\b"; continue;
      case '\f': out += "\\f"; continue;
      default: break;
    }
    if (cp < 0x20) {
      append_u_escape(out, cp);
    } else if (charset == Charset::Ascii) {
      if (cp < 0x7F)
        out += static_cast<char>(cp);
      else
        append_code_point_escape(out, cp);
    } else if (cp == '<' || cp == '>' || cp == '&' || cp == 0x2028 || cp == 0x2029 ||
               utf8::is_surrogate(cp)) {
      // Line and paragraph separators end a line in older script parsers; a
      // lone surrogate has no UTF-8 form. Escaped, both keep the page valid.
      append_u_escape(out, cp);
    } else {
      // Any other code point in Html form is copied as UTF-8.
      utf8::append(out, cp);
    }
  }
  out += '"';
}

struct Layout {
  Charset charset = Charset::Ascii;
  // to_json_indented clamps negative widths to 0, so indent 0 still puts each item on its own
  // line, with no blanks.
  int indent = -1;  // below 0: everything on one line
};

void write_value(std::string& out, const Value& v, const Layout& layout, int level);

// indent times level blanks, e.g. indent 2 at level 3 gives six.
void new_line(std::string& out, const Layout& layout, int level) {
  out += '\n';
  out.append(static_cast<size_t>(layout.indent) * level, ' ');
}

// One-line form puts ", " only between items; indented form puts a comma after the previous item
// and a new line before every item, the first included.
void write_separator(std::string& out, const Layout& layout, int level, bool first) {
  if (layout.indent < 0) {
    if (!first) out += ", ";
    return;
  }
  if (!first) out += ',';
  new_line(out, layout, level);
}

// Indent 2, [1, 2] at level 0 gives "[", "  1,", "  2", "]" on four lines; one-line form gives
// "[1, 2]".
void write_list(std::string& out, const List& list, const Layout& layout, int level) {
  if (list.empty()) {
    out += "[]";
    return;
  }
  out += '[';
  bool first = true;
  for (const Value& item : list) {
    write_separator(out, layout, level + 1, first);
    write_value(out, item, layout, level + 1);
    first = false;
  }
  // The closing bracket goes on its own line at the container's level, not the items' level.
  if (layout.indent >= 0) new_line(out, layout, level);
  out += ']';
}

void write_object(std::string& out, const Object& obj, const Layout& layout, int level) {
  if (obj.empty()) {
    out += "{}";
    return;
  }
  out += '{';
  bool first = true;
  for (const auto& [key, value] : obj) {
    write_separator(out, layout, level + 1, first);
    write_string(out, key, layout.charset);
    // The same separator in both layouts, so indented output has a blank after each colon.
    out += ": ";
    write_value(out, value, layout, level + 1);
    first = false;
  }
  if (layout.indent >= 0) new_line(out, layout, level);
  out += '}';
}

void write_value(std::string& out, const Value& v, const Layout& layout, int level) {
  switch (v.kind()) {
    case Value::Kind::Null: out += "null"; return;
    case Value::Kind::Bool: out += v.as_bool() ? "true" : "false"; return;
    case Value::Kind::Int: {
      char digits[24];
      // 24 bytes hold any int64_t, whose longest text is 20 characters with the sign.
      out.append(digits, std::to_chars(digits, digits + sizeof digits, v.as_int()).ptr);
      return;
    }
    // The digit text kept by the reader, written unchanged.
    case Value::Kind::BigInt: out += v.as_big().digits; return;
    case Value::Kind::Float: append_float(out, v.as_double()); return;
    case Value::Kind::Str: write_string(out, v.as_str(), layout.charset); return;
    case Value::Kind::List: write_list(out, v.as_list(), layout, level); return;
    case Value::Kind::Object: write_object(out, v.as_object(), layout, level); return;
  }
}

std::string write(const Value& v, const Layout& layout) {
  std::string out;
  write_value(out, v, layout, 0);
  return out;
}

}  // namespace

// ASCII escapes, one line.
std::string to_json(const Value& v) { return write(v, Layout{}); }

std::string to_json_indented(const Value& v, int indent) {
  return write(v, Layout{Charset::Ascii, indent < 0 ? 0 : indent});
}

// HTML escapes, one line, with no indentation.
std::string to_json_html(const Value& v) { return write(v, Layout{Charset::Html, -1}); }

// Same escapes as to_json, so streamed and whole documents match.
void append_json_string(std::string& out, std::string_view s) { write_string(out, s, Charset::Ascii); }

}  // namespace velk
