// Reading engine results the way the lineage and maintenance tools do: a
// mapping copied before any field is read, a missing field as its default,
// a required field as a KeyError, and JSON-text results parsed first.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "core/value.h"

namespace velk {

// A copy of a mapping result; a TypeError naming `what` for anything else.
Object mapping_of(const Value& result, std::string_view what);
// The field, or a KeyError that names it.
const Value& required_field(const Object& o, std::string_view key);
// The field, or `fallback` when it is missing (a present null stays null).
Value field(const Object& o, std::string_view key, Value fallback = Value());
// A JSON-text result parsed into its object: a TypeError for a result that is
// no text, the JSON reader's error for bad text, a TypeError for JSON that is
// no object.
Object json_result(const Value& result, std::string_view what);
// The items of a value walked as a list: a value that tests false reads as
// none; any other value that is no list is a TypeError naming `what`.
const List& items_of(const Value& v, std::string_view what);
const List& items_of(Value&&, std::string_view) = delete;  // the items would outlive the value
// How many entries a value has when counted: none when it tests false, the
// length of a list, text (in characters) or mapping, else a TypeError.
int64_t count_of(const Value& v, std::string_view what);

// Texts joined by `separator`; a TypeError for an item that is no text.
std::string join_texts(const List& items, std::string_view separator);
// Reply lines joined by line feeds, none after the last.
std::string join_lines(const std::vector<std::string>& lines);

}  // namespace velk
