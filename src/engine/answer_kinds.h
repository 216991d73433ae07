// The kind of answer a question asks for ("how many" asks for a number,
// "where" for a place, "who" for a person) and the kinds a spoken turn
// holds, told by the patterns of general English: numbers, capitalised
// names after a preposition or elsewhere, words of liking. A turn holding
// the kind asked for is more likely the answer than one that only shares
// the question's words.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace velk {

// kTime is told apart only so that a "when" question asks for no other
// kind: its answer's words ("yesterday", "in June") are the question's cue
// terms already (answer_cues()), and a time held counts for nothing more.
enum class AnswerKind : uint8_t { kNone, kTime, kQuantity, kPlace, kPerson, kPreference };

// The kind of answer a question (its words, split and folded) asks for.
AnswerKind answer_kind_asked(const std::vector<std::string>& words);

// Whether a turn's kind of answer is marked in the index and lifts it.
bool lifts_kind(AnswerKind kind);

// Whether a text (as written, with its capitals) holds an answer of a
// kind that lifts.
bool holds_answer_kind(std::string_view text, AnswerKind kind);

// The index term a spoken turn holding an answer of `kind` carries.
uint64_t answer_kind_term(AnswerKind kind);

// The index terms of the kinds of answer a text holds.
std::vector<uint64_t> answer_kind_terms(std::string_view text);

}  // namespace velk
