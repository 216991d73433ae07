// JSON text forms. The reader accepts any top-level value, NaN and the
// infinities, keeps integers exact, and for a repeated key keeps the first
// position with the last value. The writers produce the system's fixed forms.
#pragma once

#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "core/value.h"

namespace velk {

// Throws Error("JSONDecodeError", "<what>: line L column C (char N)") on bad
// input, including nesting deeper than kMaxJsonDepth and trailing data.
Value parse_json(std::string_view text);
constexpr int kMaxJsonDepth = 512;

// As parse_json, but a key given twice in one object is an error
// ("Repeated key 'k': line L column C (char N)", at the second one): for
// files a person writes, where the last value winning would hide a mistake.
Value parse_json_unique_keys(std::string_view text);

// The member `key` of a JSON object (the last value of a repeated key),
// checking the whole text as parse_json does but building only that value:
// quick for reading one field of many lines. nullopt when the text is JSON
// but no object, or an object without the key; throws as parse_json does.
std::optional<Value> parse_json_member(std::string_view text, std::string_view key);

// For documents too large to build whole, such as a file of records: the
// top level is an object whose members are text, numbers, booleans, null,
// flat objects (whose members are all of those) or arrays of flat objects.
// `keep(where, key)` is asked about each member before its value is read
// (`where` is empty at the top level, else the top-level key the member is
// nested under); a member it declines is checked but not built, and it may
// throw to stop the reading. Each element of a kept array goes to
// `each(key, element)` as soon as it is read and is not kept; the result
// holds the array as an empty list. nullopt when the top level is no
// object. Throws as parse_json does, and "Expecting a flat value" /
// "Expecting an object" where a kept value has another shape.
std::optional<Object> parse_json_records(
    std::string_view text, const std::function<bool(std::string_view where, std::string_view key)>& keep,
    const std::function<void(std::string_view key, Object&& element)>& each);

// One line: ", " and ": " separators, keys in build order, every non-ASCII
// character as a lower-case \u escape (surrogate pairs beyond the BMP),
// shortest round-trip floats with a "." or an exponent, NaN/Infinity words.
std::string to_json(const Value& v);

// One string in the one-line form (quoted, with to_json's escapes),
// appended: for writers that stream large documents member by member.
void append_json_string(std::string& out, std::string_view s);

// Indented: each member or element on its own line, `indent` blanks per
// level, same escapes as to_json; empty containers as {} and [].
std::string to_json_indented(const Value& v, int indent = 2);

// For embedding in an HTML page's script: raw UTF-8, with <, > and & escaped
// as \u003c, \u003e and \u0026 so the text can never close the script, and
// U+2028 and U+2029 escaped so it never breaks a script line.
std::string to_json_html(const Value& v);

// The shortest decimal text that reads back to d, in the JSON/repr form
// (0.0, 0.5, 1e-07, 1e+16, 1000000000000000.0, NaN, Infinity, -Infinity).
std::string format_float(double d);
// The same text appended to `out`, with no string of its own.
void append_float(std::string& out, double d);

}  // namespace velk
