// The JSON reader. Strict about what JSON forbids (control characters in
// strings, trailing data, bad escapes), lenient where the stored data needs
// it (NaN and the infinities, lone surrogate escapes), and exact with
// integers. Errors name the position the way Python's json module does, in
// code points, because callers show those messages unchanged.
#include <charconv>
#include <cmath>
#include <cstring>
#include <limits>
#include <optional>

#include "core/errors.h"
#include "core/json.h"
#include "core/utf8.h"

namespace velk {
namespace {

using RecordKeep = std::function<bool(std::string_view, std::string_view)>;
using RecordEach = std::function<void(std::string_view, Object&&)>;

class Reader {
 public:
  explicit Reader(std::string_view text, bool unique_keys = false) : s_(text), unique_keys_(unique_keys) {}

  Value parse_document() {
    skip_ws();
    Value v = parse_value(0);
    skip_ws();
    if (pos_ != s_.size()) fail("Extra data", pos_);
    return v;
  }

  // The whole document is checked; only the wanted member is built.
  std::optional<Value> parse_member_of_document(std::string_view key) {
    skip_ws();
    std::optional<Value> found;
    if (peek() == '{')
      found = parse_member(key);
    else
      skip_value(0);
    skip_ws();
    if (pos_ != s_.size()) fail("Extra data", pos_);
    return found;
  }

  std::optional<Object> parse_records_document(const RecordKeep& keep, const RecordEach& each) {
    skip_ws();
    std::optional<Object> top;
    if (peek() == '{') {
      top.emplace();
      walk_object(1, [&](std::string key) {
        if (!keep("", key)) return skip_value(1);
        if (peek() == '[') {
          walk_array(2, [&] {
            if (peek() != '{') fail("Expecting an object", pos_);
            each(key, flat_object(3, key, keep));
          });
          top->set(std::move(key), Value(List{}));
        } else if (peek() == '{') {
          top->set(key, Value(flat_object(2, key, keep)));
        } else {
          top->set(std::move(key), flat_value(1));
        }
      });
    } else {
      skip_value(0);
    }
    skip_ws();
    if (pos_ != s_.size()) fail("Extra data", pos_);
    return top;
  }

 private:
  // An object whose members are all scalars, of those `keep` admits.
  Object flat_object(int depth, std::string_view where, const RecordKeep& keep) {
    Object obj;
    walk_object(depth, [&](std::string key) {
      if (keep(where, key))
        obj.set(std::move(key), flat_value(depth));
      else
        skip_value(depth);
    });
    return obj;
  }

  Value flat_value(int depth) {
    if (peek() == '{' || peek() == '[') fail("Expecting a flat value", pos_);
    return parse_value(depth);
  }

  [[noreturn]] void fail(const char* what, size_t at) const {
    size_t line = 1, col = 1, chars = 0;
    for (size_t i = 0; i < at && i < s_.size(); ++i) {
      unsigned char c = static_cast<unsigned char>(s_[i]);
      if (utf8::is_continuation(c)) continue;
      ++chars;
      if (c == '\n') {
        ++line;
        col = 1;
      } else {
        ++col;
      }
    }
    throw Error("JSONDecodeError", std::string(what) + ": line " + std::to_string(line) +
                                       " column " + std::to_string(col) + " (char " +
                                       std::to_string(chars) + ")");
  }

  bool at_end() const { return pos_ >= s_.size(); }
  char peek() const { return at_end() ? '\0' : s_[pos_]; }

  void skip_ws() {
    while (!at_end()) {
      char c = s_[pos_];
      if (c != ' ' && c != '\t' && c != '\n' && c != '\r') break;
      ++pos_;
    }
  }

  bool take_word(std::string_view word) {
    if (s_.substr(pos_, word.size()) != word) return false;
    pos_ += word.size();
    return true;
  }

  Value parse_value(int depth) {
    switch (peek()) {
      case '"': return Value(parse_string());
      case '{': return parse_object(depth + 1);
      case '[': return parse_array(depth + 1);
      case 'n':
        if (take_word("null")) return Value();
        break;
      case 't':
        if (take_word("true")) return Value(true);
        break;
      case 'f':
        if (take_word("false")) return Value(false);
        break;
      case 'N':
        if (take_word("NaN")) return Value(std::numeric_limits<double>::quiet_NaN());
        break;
      case 'I':
        if (take_word("Infinity")) return Value(std::numeric_limits<double>::infinity());
        break;
      case '-':
        if (take_word("-Infinity")) return Value(-std::numeric_limits<double>::infinity());
        return parse_number();
      default:
        if (peek() >= '0' && peek() <= '9') return parse_number();
    }
    fail("Expecting value", pos_);
  }

  void check_depth(int depth) {
    if (depth > kMaxJsonDepth) fail("Maximum nesting depth exceeded", pos_);
  }

  Value parse_object(int depth) {
    Object obj;
    walk_object(depth, [&](std::string key) {
      if (unique_keys_ && obj.contains(key)) fail(("Repeated key '" + key + "'").c_str(), key_at_);
      obj.set(std::move(key), parse_value(depth));
    });
    return Value(std::move(obj));
  }

  Value parse_array(int depth) {
    List list;
    walk_array(depth, [&] { list.push_back(parse_value(depth)); });
    return Value(std::move(list));
  }

  // An object's members one by one: `on_member` gets the key and reads the
  // value that follows it.
  template <typename OnMember>
  void walk_object(int depth, OnMember on_member) {
    check_depth(depth);
    ++pos_;  // '{'
    skip_ws();
    if (peek() == '}') {
      ++pos_;
      return;
    }
    for (;;) {
      if (peek() != '"') fail("Expecting property name enclosed in double quotes", pos_);
      key_at_ = pos_;
      std::string key = parse_string();
      skip_ws();
      if (peek() != ':') fail("Expecting ':' delimiter", pos_);
      ++pos_;
      skip_ws();
      on_member(std::move(key));
      skip_ws();
      if (peek() == '}') {
        ++pos_;
        return;
      }
      if (peek() != ',') fail("Expecting ',' delimiter", pos_);
      ++pos_;
      skip_ws();
    }
  }

  // An array's elements one by one: `on_element` reads each.
  template <typename OnElement>
  void walk_array(int depth, OnElement on_element) {
    check_depth(depth);
    ++pos_;  // '['
    skip_ws();
    if (peek() == ']') {
      ++pos_;
      return;
    }
    for (;;) {
      on_element();
      skip_ws();
      if (peek() == ']') {
        ++pos_;
        return;
      }
      if (peek() != ',') fail("Expecting ',' delimiter", pos_);
      ++pos_;
      skip_ws();
    }
  }

  std::optional<Value> parse_member(std::string_view wanted) {
    std::optional<Value> found;
    walk_object(1, [&](std::string key) {
      if (key == wanted)
        found = parse_value(1);  // a repeated key: the last value wins
      else
        skip_value(1);
    });
    return found;
  }

  // Checks a value as parse_value does, building no containers.
  void skip_value(int depth) {
    if (peek() == '{')
      walk_object(depth + 1, [&](std::string) { skip_value(depth + 1); });
    else if (peek() == '[')
      walk_array(depth + 1, [&] { skip_value(depth + 1); });
    else
      parse_value(depth);
  }

  static bool is_digit(char c) { return c >= '0' && c <= '9'; }

  size_t skip_digits(size_t i) const {
    while (i < s_.size() && is_digit(s_[i])) ++i;
    return i;
  }

  // -?(0|[1-9][0-9]*)(\.[0-9]+)?([eE][-+]?[0-9]+)? ; a '.' or exponent not
  // followed by digits is left for the caller to reject as extra data.
  Value parse_number() {
    size_t start = pos_, i = pos_;
    if (s_[i] == '-') ++i;
    if (i >= s_.size() || !is_digit(s_[i])) fail("Expecting value", start);
    i = s_[i] == '0' ? i + 1 : skip_digits(i);
    bool is_float = false;
    if (i + 1 < s_.size() && s_[i] == '.' && is_digit(s_[i + 1])) {
      i = skip_digits(i + 1);
      is_float = true;
    }
    if (i < s_.size() && (s_[i] == 'e' || s_[i] == 'E')) {
      size_t j = i + 1;
      if (j < s_.size() && (s_[j] == '+' || s_[j] == '-')) ++j;
      if (j < s_.size() && is_digit(s_[j])) {
        i = skip_digits(j);
        is_float = true;
      }
    }
    pos_ = i;
    std::string_view text = s_.substr(start, i - start);
    return is_float ? Value(to_double(text)) : to_integer(text);
  }

  static Value to_integer(std::string_view text) {
    int64_t n = 0;
    auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), n);
    if (ec == std::errc() && end == text.data() + text.size()) return Value(n);
    return Value(BigInt{std::string(text)});
  }

  // Out-of-range decimals read as Python reads them: infinity or zero.
  static double to_double(std::string_view text) {
    double d = 0;
    auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), d);
    if (ec != std::errc::result_out_of_range) return d;
    bool negative = text[0] == '-';
    size_t e = text.find_first_of("eE");
    bool huge = e != std::string_view::npos && text[e + 1] != '-';
    double mag = huge ? std::numeric_limits<double>::infinity() : 0.0;
    return negative ? -mag : mag;
  }

  int hex4(size_t at) const {
    if (at + 4 > s_.size()) return -1;
    int v = 0;
    for (size_t k = at; k < at + 4; ++k) {
      char c = s_[k];
      int d = is_digit(c) ? c - '0'
              : (c >= 'a' && c <= 'f') ? c - 'a' + 10
              : (c >= 'A' && c <= 'F') ? c - 'A' + 10
                                       : -1;
      if (d < 0) return -1;
      v = v * 16 + d;
    }
    return v;
  }

  // At a backslash-u: reads the escape (and a following low surrogate
  // escape when this one is a high surrogate) and returns the code point.
  // As in Python, an escape must be followed by at least one more character
  // (a string cannot end there), and a pair is only looked for when that
  // holds for the second escape too.
  char32_t parse_u_escape() {
    size_t u = pos_ + 1;
    int cp = u + 5 < s_.size() ? hex4(u + 1) : -1;
    if (cp < 0) fail("Invalid \\uXXXX escape", u);
    pos_ = u + 5;
    if (cp >= 0xD800 && cp <= 0xDBFF && pos_ + 6 < s_.size() && s_.substr(pos_, 2) == "\\u") {
      int low = hex4(pos_ + 2);
      if (low < 0) fail("Invalid \\uXXXX escape", pos_ + 1);
      if (low >= 0xDC00 && low <= 0xDFFF) {
        pos_ += 6;
        return 0x10000 + ((cp - 0xD800) << 10) + (low - 0xDC00);
      }
    }
    return static_cast<char32_t>(cp);
  }

  std::string parse_string() {
    size_t begin = pos_++;  // the opening quote
    std::string out;
    for (;;) {
      size_t run = pos_;
      for (uint64_t w; pos_ + sizeof w <= s_.size(); pos_ += sizeof w) {  // whole words of plain bytes
        std::memcpy(&w, s_.data() + pos_, sizeof w);
        if (utf8::word::has_below(w, 0x20) || utf8::word::has(w, '"') || utf8::word::has(w, '\\')) break;
      }
      while (pos_ < s_.size()) {
        unsigned char c = static_cast<unsigned char>(s_[pos_]);
        if (c == '"' || c == '\\' || c < 0x20) break;
        ++pos_;
      }
      out.append(s_.substr(run, pos_ - run));
      if (at_end()) fail("Unterminated string starting at", begin);
      char c = s_[pos_];
      if (c == '"') {
        ++pos_;
        return out;
      }
      if (c != '\\') fail("Invalid control character at", pos_);
      if (pos_ + 1 >= s_.size()) fail("Unterminated string starting at", begin);
      char esc = s_[pos_ + 1];
      if (esc == 'u') {
        utf8::append(out, parse_u_escape());
        continue;
      }
      switch (esc) {
        case '"': out += '"'; break;
        case '\\': out += '\\'; break;
        case '/': out += '/'; break;
        case 'b': out += '\b'; break;
        case 'f': out += '\f'; break;
        case 'n': out += '\n'; break;
        case 'r': out += '\r'; break;
        case 't': out += '\t'; break;
        default: fail("Invalid \\escape", pos_);
      }
      pos_ += 2;
    }
  }

  std::string_view s_;
  size_t pos_ = 0;
  bool unique_keys_;
  size_t key_at_ = 0;  // where the member being read starts
};

}  // namespace

Value parse_json(std::string_view text) { return Reader(text).parse_document(); }

Value parse_json_unique_keys(std::string_view text) { return Reader(text, true).parse_document(); }

std::optional<Value> parse_json_member(std::string_view text, std::string_view key) {
  return Reader(text).parse_member_of_document(key);
}

std::optional<Object> parse_json_records(std::string_view text, const RecordKeep& keep, const RecordEach& each) {
  return Reader(text).parse_records_document(keep, each);
}

}  // namespace velk
