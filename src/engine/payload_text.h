// The searchable text of a record: the string (and number) values of its JSON
// payload, keys left out, followed by its tags. A payload that is not JSON is
// searched as it stands.
#pragma once

#include <string>
#include <string_view>
#include <vector>

namespace velk {

std::string searchable_text(std::string_view payload, const std::vector<std::string>& tags);

// What a person would read first of a payload: its "summary", "content" or
// "text" member when it is an object holding one, the string itself when it
// is a JSON string, else the payload text.
std::string payload_headline(std::string_view payload);

// True when what a person reads first of a payload ends in a question mark.
bool ends_in_question(std::string_view payload);

// A top-level string member of a JSON object payload, or empty.
std::string payload_field(std::string_view payload, std::string_view key);

// Code points in a UTF-8 text (what token budgets count).
size_t count_code_points(std::string_view s);

}  // namespace velk
