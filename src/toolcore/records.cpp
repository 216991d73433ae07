/*
 * Helpers that read engine records, which are mappings that may lack keys, and turn them into
 * reply values. field_or and field_text supply fallbacks for absent keys; decode_payload builds on
 * field_or, and element_head builds on both to give the shared start of ranked_element and
 * recent_element, whose lists records_reply wraps. The remaining functions turn loosely typed
 * engine answers and arguments into lists, counts, mappings and fixed-point text, throwing
 * TypeError for shapes they cannot use.
 */
#include "toolcore/records.h"

#include "core/errors.h"
#include "core/json.h"
#include "core/text_form.h"

namespace velk {

Value field_or(const Value& record, std::string_view key, Value fallback) {
  const Value* v = record.get(key);
  return v ? *v : fallback;
}

std::string field_text(const Value& record, std::string_view key, std::string_view fallback) {
  const Value* v = record.get(key);
  return v ? str(*v) : std::string(fallback);
}

Value decode_payload(const Value& record) {
  // A missing payload defaults to the text {}, which parses to an empty mapping; a payload already
  // stored as a mapping or list is returned untouched.
  Value payload = field_or(record, "payload", "{}");
  if (!payload.is_str()) return payload;
  try {
    return parse_json(payload.as_str());
  } catch (const Error&) {
    return Object{{"raw", payload}};
  }
}

namespace {

// The members that both element kinds start with.
Object element_head(const Value& record) {
  return Object{
      {"event_id", field_or(record, "event_id", Value())},
      {"tags", field_or(record, "tags", List{})},
      {"payload", decode_payload(record)},
      {"caused_by", field_or(record, "caused_by", List{})},
      {"importance", field_or(record, "importance", 0.0)},
  };
}

}  // namespace

Value ranked_element(const Value& record) {
  Object element = element_head(record);
  element.set("score", field_or(record, "score", 0.0));
  element.set("score_breakdown", field_or(record, "score_breakdown", Object{}));
  // Whatever the record holds is reduced to true or false, so a stored 1 shows as true.
  element.set("pinned", field_or(record, "pinned", false).truthy());
  element.set("ts", field_or(record, "ts", 0));
  return element;
}

Value recent_element(const Value& record) {
  Object element = element_head(record);
  element.set("ts", field_or(record, "ts", 0));
  // The step member is filled from the record's actor field, empty text when that field is absent.
  element.set("step", field_or(record, "actor", ""));
  return element;
}

bool wants_json(const Value& output_format) {
  return output_format.is_str() && output_format.as_str() == "json";
}

std::string records_reply(const List& elements) {
  return to_json(Object{{"records", elements}});
}

const List& rows_of(const Value& answer) {
  // A static empty list lets a reference be returned even for a null or non-list answer.
  static const List none;
  return answer.is_list() ? answer.as_list() : none;
}

List head(const List& items, int64_t count) {
  const int64_t size = static_cast<int64_t>(items.size());
  // With five items: count 2 gives end 2, count -2 gives 3, count -7 gives -2 and count 9 gives 9;
  // the next line clamps the last two to 0 and 5.
  int64_t end = count < 0 ? size + count : count;
  end = std::max<int64_t>(0, std::min(end, size));
  return List(items.begin(), items.begin() + end);
}

int64_t count_of(const Value& count) {
  if (count.is_small_int()) return count.as_int();
  // A big integer saturates by its sign alone, so any value below the 64-bit range reads as
  // INT64_MIN and any above it as INT64_MAX.
  return count.as_big().digits.starts_with("-") ? INT64_MIN : INT64_MAX;
}

Object as_mapping(const Value& v, std::string_view what) {
  if (v.is_object()) return v.as_object();
  if (v.is_list()) {
    Object out;
    for (const Value& pair : v.as_list()) {
      if (!pair.is_list() || pair.as_list().size() != 2)
        throw TypeError("cannot convert " + std::string(what) + " to a mapping: an item is not a key and value pair");
      const Value& key = pair.as_list()[0];
      // Non-text keys are stored under their text form, and set lets a later pair overwrite an
      // earlier one: [["a", 1], ["a", 2]] yields {"a": 2}.
      out.set(key.is_str() ? key.as_str() : str(key), pair.as_list()[1]);
    }
    return out;
  }
  throw TypeError("cannot convert " + std::string(what) + " of type " + v.type_name() + " to a mapping");
}

std::string fixed_number(const Value& v, int decimals, std::string_view what) {
  if (!v.is_number() && !v.is_bool())
    throw TypeError(std::string(what) + " must be a number, got " + v.type_name());
  return fixed(v.as_double(), decimals);
}

}  // namespace velk
