// Unicode helpers on UTF-8 text. Lengths and slices count code points.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace velk {

size_t cp_length(std::string_view s);
// Python-style slice [start, stop) in code points; negative indexes count
// from the end and out-of-range indexes are clamped.
std::string cp_slice(std::string_view s, int64_t start, int64_t stop);
std::u32string to_u32(std::string_view s);  // invalid bytes become U+FFFD
std::string to_utf8(std::u32string_view s);
void append_utf8(std::string& out, char32_t cp);
bool is_valid_utf8(std::string_view s);

std::string to_upper(std::string_view s);  // full mapping: ß -> SS
std::string to_lower(std::string_view s);

bool is_space(char32_t cp);      // the white space of a split/strip
bool is_printable(char32_t cp);  // what the quoted notation shows unescaped
std::string strip(std::string_view s);  // white space at both ends
std::vector<std::string> split_ws(std::string_view s);

}  // namespace velk
