// Reading MemoryRecord mappings as the engine returns them: fallbacks for
// missing keys, payload decoding, and the record-list replies.
#pragma once

#include <string>
#include <string_view>

#include "core/value.h"

namespace velk {

// The record's value under `key`, or `fallback` when the key is missing (a
// present null is kept). A record that is no mapping has no keys.
Value field_or(const Value& record, std::string_view key, Value fallback);

// A field shown as text: a text as itself, anything else in its text form.
std::string field_text(const Value& record, std::string_view key, std::string_view fallback);

// The payload as a value: JSON text parsed, text that is not JSON wrapped
// as {"raw": text}, any other value unchanged. Missing reads as "{}".
Value decode_payload(const Value& record);

// The element lists of the JSON replies, in the engine's order.
Value ranked_element(const Value& record);
Value recent_element(const Value& record);

// Whether output_format selects a JSON reply: only the exact word "json".
bool wants_json(const Value& output_format);

// {"records": [...]} as one line of JSON.
std::string records_reply(const List& elements);

// A list answer as its items; null or any other value as none.
const List& rows_of(const Value& answer);
const List& rows_of(Value&&) = delete;  // the items would outlive the answer

// The first `count` items of a list, negative counting from the end.
List head(const List& items, int64_t count);

// A count argument as a 64-bit integer. Counts beyond 64 bits saturate: the
// engine reads any count that large as "no limit" all the same.
int64_t count_of(const Value& count);

// An engine result as a fresh mapping: a mapping copied, a list of key and
// value pairs gathered (a later key replacing an earlier one's value); any
// other value is a TypeError naming `what`.
Object as_mapping(const Value& v, std::string_view what);

// A number shown with `decimals` digits; a TypeError naming `what` for a
// value that is not a number (true and false count as 1 and 0).
std::string fixed_number(const Value& v, int decimals, std::string_view what);

}  // namespace velk
