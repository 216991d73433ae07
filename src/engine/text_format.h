// Small text helpers for the engine's plain-text replies.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

namespace velk {

// "12m ago", "3h ago", "5d ago" ("just now" under a minute).
std::string age_label(int64_t ts_ms, int64_t now_ms);
// The first `max_chars` code points of a text on one line (white space
// collapsed), with "…" when it was cut.
std::string one_line(std::string_view text, size_t max_chars);
// Fixed notation with two decimals.
std::string two_decimals(double x);
// Lower case, for comparing words the caller typed.
std::string lower_ascii(std::string_view s);

}  // namespace velk
