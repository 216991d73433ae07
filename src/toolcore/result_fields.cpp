/*
 * Checks applied to engine results before the lineage and maintenance tools read them, each
 * failure raised as a TypeError or KeyError whose message names the offending key, type or item.
 * mapping_of and json_result yield an Object that required_field and field then read; items_of and
 * count_of treat any value that tests false as empty, and the two join functions build reply text.
 */
#include "toolcore/result_fields.h"

#include "core/errors.h"
#include "core/json.h"
#include "core/unicode.h"

namespace velk {

Object mapping_of(const Value& result, std::string_view what) {
  if (!result.is_object())
    throw TypeError(std::string(what) + " must be a mapping, got " + result.type_name());
  return result.as_object();
}

const Value& required_field(const Object& o, std::string_view key) {
  const Value* v = o.find(key);
  if (!v) throw KeyError("'" + std::string(key) + "'");
  return *v;
}

Value field(const Object& o, std::string_view key, Value fallback) {
  const Value* v = o.find(key);
  return v ? *v : fallback;
}

Object json_result(const Value& result, std::string_view what) {
  if (!result.is_str())
    throw TypeError("the JSON object must be str, bytes or bytearray, not " + std::string(result.type_name()));
  Value parsed = parse_json(result.as_str());
  if (!parsed.is_object())
    throw TypeError(std::string(what) + " must be a JSON object, got " + parsed.type_name());
  return parsed.as_object();
}

const List& items_of(const Value& v, std::string_view what) {
  static const List kNone;
  // Any value that tests false, such as null or an empty list, reads as no items, so only true
  // values that are not lists reach the TypeError.
  if (!v.truthy()) return kNone;
  if (!v.is_list())
    throw TypeError(std::string(what) + ": '" + v.type_name() + "' object is not iterable");
  return v.as_list();
}

int64_t count_of(const Value& v, std::string_view what) {
  if (!v.truthy()) return 0;
  if (v.is_list()) return static_cast<int64_t>(v.as_list().size());
  // Counts code points, not bytes: text holding one two-byte character counts as 1.
  if (v.is_str()) return static_cast<int64_t>(cp_length(v.as_str()));
  if (v.is_object()) return static_cast<int64_t>(v.as_object().size());
  throw TypeError(std::string(what) + ": object of type '" + v.type_name() + "' has no len()");
}

std::string join_texts(const List& items, std::string_view separator) {
  std::string out;
  for (size_t i = 0; i < items.size(); ++i) {
    if (!items[i].is_str())
      throw TypeError("sequence item " + std::to_string(i) + ": expected str instance, " + items[i].type_name() +
                      " found");
    // The separator goes only between items, so ["a", "b"] with ", " gives "a, b".
    if (i) out += separator;
    out += items[i].as_str();
  }
  return out;
}

std::string join_lines(const std::vector<std::string>& lines) {
  std::string out;
  for (size_t i = 0; i < lines.size(); ++i) out += (i ? "\n" : "") + lines[i];
  return out;
}

}  // namespace velk
