// A small English lexicon for recall: groups of everyday words that say the
// same thing ("ruin" and "destroy"), and general words that stand for more
// specific ones ("instrument" for "guitar"). It lets a question find an
// answer worded differently, where a learned embedding model would; the
// store has none, so the knowledge is written down.
#pragma once

#include <cstdint>
#include <string>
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

// How much a word of a query counts: 0 for words that only frame a question
// ("kind", "type"), less than 1 for verbs and adjectives that say little on
// their own ("take", "new"), 1 for the rest.
float query_word_weight(uint64_t term_hash);

// Terms the answer to a kind of question tends to hold, each at a low
// weight: a time for "when", a number for "how many", a place for "where".
// `words` are the question's folded words, stop words included.
std::vector<std::pair<uint64_t, float>> answer_cues(const std::vector<std::string>& words);

// Whether a term says something went wrong ("fails", "crash", "missing").
bool says_failure(uint64_t term_hash);

// Terms the answer to a question describing a failure tends to hold (its
// cause and its fix), each at a cue's weight.
const std::vector<std::pair<uint64_t, float>>& fix_cues();

// The same for a query that states what went wrong rather than asking:
// fix_cues() and the words a note of a failure is tagged with ("bug").
const std::vector<std::pair<uint64_t, float>>& report_cues();

// `words` (folded, stop words included) with each set phrase replaced by
// the plain word it stands for: "job" for "for a living", "die" for
// "passed away".
std::vector<std::string> replace_idioms(const std::vector<std::string>& words);

}  // namespace velk
