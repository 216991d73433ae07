// The report command's time windows and its fixed-width text layout.
#pragma once

#include <cstddef>
#include <string>

#include "core/value.h"

namespace velk {

// Seconds in a window such as "7d", "24h", "30m", "90" or "1.5h" (units s,
// m = minutes, h, d, w); 0.0 for "all". Blanks around and letter case do
// not matter. Throws ValueError for text that is no window, IndexError for
// an empty one.
double parse_duration(const std::string& window);

// A token count in short form: 1000 stays "1000", 1001 is "~1.0K",
// 1000001 is "~1.0M". A real number is first cut to its integer part.
std::string fmt_tokens(const Value& tokens);

// The sessions the text report lists, earliest first.
constexpr size_t kSessionsShown = 10;

// The whole text report of a report mapping, lines joined by "\n", without
// a final line feed. Throws KeyError for a required key that is missing.
// The session list need only hold the records shown: "of n" counts
// `total_sessions` when the mapping has it.
std::string format_text(const Value& report, const std::string& since_label);

}  // namespace velk
