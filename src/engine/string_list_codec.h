// Lists of texts (tags, causal parents) as the store keeps them: a JSON array
// of strings in the system's one-line form. Decoding has a fast path for that
// form, since a store's open reads every record's lists.
#pragma once

#include <string>
#include <string_view>
#include <vector>

namespace velk {

std::string encode_string_list(const std::vector<std::string>& items);
// Throws ValueError when the text is not a JSON array of strings.
std::vector<std::string> decode_string_list(std::string_view json);

}  // namespace velk
