// How much of a question a candidate answers. BM25 sums every term that
// matches, so a note that repeats one word of the question, or holds
// several terms related to it, can outscore one that holds two different
// words of it; coverage counts each of the question's own words once,
// weighted by its weight in the query and its rarity.
#pragma once

#include <vector>

#include "engine/recall_signals.h"
#include "engine/store.h"

namespace velk {

// The weighted share, 0..1, of the query's own terms that a document holds.
// The terms' weights and postings are found once per query, for the many
// candidates asked about.
class TermCoverage {
 public:
  TermCoverage(const QueryTerms& q, const TextIndex& index);
  // Per document, found in one walk of each term's postings.
  std::vector<double> of(const std::vector<uint32_t>& docs) const;
  // The weighted share of the query's own terms that one of `docs` or
  // another holds.
  double jointly(const std::vector<uint32_t>& docs) const;

 private:
  std::vector<std::pair<double, const PostingList*>> terms_;  // (weight, postings)
  double full_ = 0.0;
};

// True when nearly every candidate is a spoken turn: they come from a
// conversation, not from notes.
bool from_a_conversation(const Catalog& catalog, const TextIndex& index, const std::vector<RankedRecord>& ranked);

// Scales each candidate's similarity down by the share of the query it
// leaves uncovered, next to the candidate that covers most, so that of two
// notes alike the fuller answer comes first. A conversation's turns
// (`conversation`: from_a_conversation()) are left alone: a turn answers in
// a few words of its own, the question's other words having been said
// around it.
void favour_coverage(const Catalog& catalog, const TermCoverage& coverage, bool conversation,
                     std::vector<RankedRecord>& ranked);

}  // namespace velk
