// The most telling words of a group of records, for the names and texts of
// summaries and skill candidates.
#pragma once

#include <string>
#include <vector>

#include "engine/text_index.h"

namespace velk {

// Up to `count` words of the payloads, best first: each term weighs the share
// of the group's records that hold it times its rarity in the tenant's index
// (log(1 + documents / documents holding it)); ties go to the earlier word.
// A term is shown as the first folded word seen for it. Numbers and words
// shorter than three letters are left out.
std::vector<std::string> key_terms(const std::vector<std::string>& payloads, const TextIndex& index,
                                   size_t count);

}  // namespace velk
