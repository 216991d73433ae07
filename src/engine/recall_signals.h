// The signals a ranked record is scored by, shared by recall, episodic
// recall and feedback learning. Each is 0..1.
#pragma once

#include <cstdint>
#include <string_view>
#include <unordered_map>
#include <unordered_set>
#include <vector>

#include "engine/answer_kinds.h"
#include "engine/catalog.h"
#include "engine/text_analyzer.h"
#include "engine/text_index.h"

namespace velk {

// A query's terms: its words' terms and the vocabulary concepts it names
// count towards a full match; the rest (related terms, the categories of a
// named product, cues) only add evidence.
struct QueryTerms {
  std::vector<AnalyzedWord> words;
  std::vector<uint64_t> hashes;                      // distinct term hashes, in query order
  std::vector<float> weights;                        // how much each of `hashes` counts, 0..1
  std::vector<std::vector<std::pair<uint64_t, float>>> related;  // per `hashes`: general English
  std::vector<std::pair<uint64_t, float>> broader;   // categories of the products named
  std::vector<std::pair<uint64_t, float>> cues;      // terms the kind of question expects
  // The query's identifiers as the index holds them (identifier_terms()),
  // and runs of its words joined ("poll carrier" for poll_carrier).
  std::vector<std::pair<uint64_t, float>> identifiers;
  // Per tool the query names by a name that is not everyday English
  // ("GraphQL", "load balancer"; not "version", "log" or "git"): its
  // concepts, and the terms of the words that name it. Everyday words name
  // tools by accident too often to judge by; without WordNet to tell them
  // apart, empty.
  struct NamedTool {
    std::vector<uint64_t> concepts;
    std::vector<uint64_t> words;
  };
  std::vector<NamedTool> tools;
  // The query asks how things stand now ("where does she work now", "the
  // current plan"): of turns that match it alike, the later one holds the
  // answer, the earlier one what it replaced.
  bool asks_present = false;
  // The kind of answer the question asks for (answer_kinds.h).
  AnswerKind asks_for = AnswerKind::kNone;
  // The tag words' terms of the kinds of memory the question asks for
  // (question_intent.h), sorted: matched against tags only.
  std::vector<uint64_t> intent_tags;
};

QueryTerms query_terms(std::string_view text);

// Where a query's general English comes from: the hand-written everyday
// lexicon, WordNet, or both. Process-wide; the benchmark compares them.
enum class GeneralEnglish { kLexicon, kWordNet, kBoth };
void use_general_english(GeneralEnglish source);

// The words of a query worth embedding: those that count in full, or all of
// them when none does.
std::vector<AnalyzedWord> content_words(const QueryTerms& q);

// The weighted terms to score a query by in one index: a query term that no
// document holds leans harder on its related terms ("sport" in a store that
// never says "sport" but says "skating").
std::vector<std::pair<uint64_t, float>> weighted_terms(const QueryTerms& q, const TextIndex& index);

// The BM25 score (in `index`) of a document that holds each of the query's
// own terms once at average length: what a full match scores.
float full_match_score(const QueryTerms& q, const TextIndex& index);

// A BM25 score as a share of the full match, 0..1: the same scale in every
// recall, whatever else the store holds. Above a knee the share is squashed
// rather than cut at 1, so that stronger matches still rank higher.
double lexical_similarity(float bm25, float full_match);

// Halves every two weeks of age.
double recency_of(int64_t ts_ms, int64_t now_ms);

// Lexical evidence (lexical_similarity) and vector evidence (cosine) as one
// similarity.
double fuse_similarity(double lexical, double cosine, bool has_vectors);

// The weights scaled to sum to 1, so that a score stays within 0..1.
SignalWeights normalized(const SignalWeights& w);

// The share of the words in a record's tags that the query (or the tag
// filter) names, a word that only names the kind of memory the query asks
// for (`intended`) counting in part; 0 for a record without tags.
double tag_overlap(const Catalog& catalog, const RecordMeta& r, const std::unordered_set<uint64_t>& wanted,
                   const std::vector<uint64_t>& intended);

// How close records are, through causal links in either direction, to a few
// seed records (the best matches): 1 for a direct link, 0.5 for two links.
// Links through a record with hundreds of links (a summary) are not followed.
class CausalNeighbourhood {
 public:
  CausalNeighbourhood(const Catalog& catalog, const std::vector<uint32_t>& seeds);
  // Proximity to the nearest seed other than the record itself.
  double proximity(uint32_t seq) const;

 private:
  std::vector<std::pair<uint32_t, std::unordered_map<uint32_t, int>>> hops_;
};

}  // namespace velk
