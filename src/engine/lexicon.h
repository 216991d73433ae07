// A small English lexicon for recall: groups of everyday words that say the
// same thing ("ruin" and "destroy"), and general words that stand for more
// specific ones ("instrument" for "guitar"). It lets a question find an
// answer worded differently, where a learned embedding model would; the
// store has none, so the knowledge is written down.
#pragma once

#include <cstdint>
#include <string_view>
#include <utility>
#include <vector>

namespace velk {

// Terms (stemmed) that a query term may also match, with a weight below 1:
// the other words of its synonym groups and, for a general word, its
// specific ones.
const std::vector<std::pair<uint64_t, float>>& related_terms(uint64_t term_hash);

// The synonym groups a term belongs to (group numbers; empty for most).
const std::vector<uint32_t>& synonym_groups(uint64_t term_hash);

}  // namespace velk
