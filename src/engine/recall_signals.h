// The signals a ranked record is scored by, shared by recall, episodic
// recall and feedback learning. Each is 0..1.
#pragma once

#include <cstdint>
#include <string_view>
#include <unordered_map>
#include <unordered_set>
#include <vector>

#include "engine/catalog.h"
#include "engine/text_analyzer.h"

namespace velk {

struct QueryTerms {
  std::vector<AnalyzedWord> words;
  std::vector<uint64_t> hashes;                      // distinct term hashes, in query order
  std::vector<std::pair<uint64_t, float>> weighted;  // the terms (1.0) and related terms
};

QueryTerms query_terms(std::string_view text);

// Halves every two weeks of age.
double recency_of(int64_t ts_ms, int64_t now_ms);

// Lexical evidence (BM25 relative to the best match) and vector evidence
// (cosine) as one similarity.
double fuse_similarity(double lexical, double cosine, bool has_vectors);

// The weights scaled to sum to 1, so that a score stays within 0..1.
SignalWeights normalized(const SignalWeights& w);

// The share of the words in a record's tags that the query (or the tag
// filter) names; 0 for a record without tags.
double tag_overlap(const Catalog& catalog, const RecordMeta& r, const std::unordered_set<uint64_t>& wanted);

// How close records are, through causal links in either direction, to a few
// seed records (the best matches): 1 for a direct link, 0.5 for two links.
class CausalNeighbourhood {
 public:
  CausalNeighbourhood(const Catalog& catalog, const std::vector<uint32_t>& seeds);
  // Proximity to the nearest seed other than the record itself.
  double proximity(uint32_t seq) const;

 private:
  std::vector<std::pair<uint32_t, std::unordered_map<uint32_t, int>>> hops_;
};

}  // namespace velk
