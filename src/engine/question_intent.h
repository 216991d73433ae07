// The kind of memory a question asks for, told by its form: "why did we go
// with" asks for a decision, "how do I run it locally" for a set-up note,
// "what does the user want" for a preference, "how should" or "are we
// allowed" for a convention, "can we ... yet" for an open thread (and a
// failure stated, which recall tells apart, for a bug). Coding agents tag
// their notes by such kinds; the words of the kind asked are matched
// against a note's tags, never its text, so that a store tagging by other
// words loses nothing.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace velk {

enum class MemoryKind : uint8_t { kBug, kDecision, kConvention, kSetup, kOpen, kPreference };

// The kinds of memory other than a bug that a question (its words, split
// and folded, stop words included) asks for; empty when its form says
// nothing.
std::vector<MemoryKind> memory_kinds_asked(const std::vector<std::string>& words);

// The terms of the tag words notes of these kinds are tagged with
// ("decision", "adr" and "rationale" for a decision), sorted and distinct.
std::vector<uint64_t> kind_tag_terms(const std::vector<MemoryKind>& kinds);

}  // namespace velk
