/*
 * Scores how much of a query's own terms each ranked candidate holds, and rescales similarity by
 * it. TermCoverage weighs each query term once, by its query weight times the index's idf, and
 * keeps its posting list; of() and jointly() divide the weight held by the full weight.
 * favour_coverage uses of() and leaves short lists, and lists that from_a_conversation marks as
 * spoken turns, untouched.
 */
#include "engine/term_coverage.h"

#include <algorithm>

namespace velk {
namespace {

// The share of similarity that depends on coverage.
constexpr double kCoverageShare = 0.3;
// Fewer candidates than a reply shows are read whole: their order is left
// to the lexical score.
constexpr size_t kFewCandidates = 10;
// Candidates this much of which are spoken turns come from a conversation.
constexpr double kConversationShare = 0.9;

}  // namespace

bool from_a_conversation(const Catalog& catalog, const TextIndex& index, const std::vector<RankedRecord>& ranked) {
  const PostingList* turns = index.postings(spoken_turn_term());
  size_t spoken = 0;
  for (const RankedRecord& r : ranked) spoken += TextIndex::holds(turns, catalog.record(r.seq).doc);
  // With 10 candidates, 9 spoken turns give 9 >= 0.9 × 10, true; an empty list is true as well,
  // since 0 >= 0.
  return static_cast<double>(spoken) >= kConversationShare * static_cast<double>(ranked.size());
}

TermCoverage::TermCoverage(const QueryTerms& q, const TextIndex& index) {
  for (size_t i = 0; i < q.hashes.size(); ++i) {
    double weight = q.weights[i] * index.idf(q.hashes[i]);
    full_ += weight;
    terms_.emplace_back(weight, index.postings(q.hashes[i]));
  }
}

std::vector<double> TermCoverage::of(const std::vector<uint32_t>& docs) const {
  std::vector<uint32_t> order(docs.size());
  for (uint32_t i = 0; i < order.size(); ++i) order[i] = i;
  // Visiting documents by ascending id lets each term's postings be galloped forward only once,
  // while held stays indexed in the caller's order.
  std::sort(order.begin(), order.end(), [&](uint32_t a, uint32_t b) { return docs[a] < docs[b]; });
  std::vector<double> held(docs.size(), 0.0);
  for (const auto& [weight, postings] : terms_) {
    if (!postings) continue;
    const Posting* at = postings->begin();
    for (uint32_t i : order) {
      at = TextIndex::gallop(at, postings->end(), docs[i]);
      // Past the end of this term's postings, no later and larger id can hold it.
      if (at == postings->end()) break;
      if (at->doc == docs[i]) held[i] += weight;
    }
  }
  for (double& h : held) h = full_ > 0.0 ? h / full_ : 0.0;
  return held;
}

double TermCoverage::jointly(const std::vector<uint32_t>& docs) const {
  double held = 0.0;
  for (const auto& [weight, postings] : terms_)
    if (postings && std::any_of(docs.begin(), docs.end(), [&](uint32_t d) { return TextIndex::holds(postings, d); }))
      held += weight;
  return full_ > 0.0 ? held / full_ : 0.0;
}

void favour_coverage(const Catalog& catalog, const TermCoverage& covers, bool conversation,
                     std::vector<RankedRecord>& ranked) {
  if (ranked.size() < kFewCandidates || conversation) return;
  std::vector<uint32_t> docs;
  for (const RankedRecord& r : ranked) docs.push_back(catalog.record(r.seq).doc);
  const std::vector<double> coverage = covers.of(docs);
  const double most = *std::max_element(coverage.begin(), coverage.end());
  if (most <= 0.0) return;
  for (size_t i = 0; i < ranked.size(); ++i)
    ranked[i].similarity *= 1.0 - kCoverageShare + kCoverageShare * coverage[i] / most;
}

}  // namespace velk
