// How a query's terms weigh in one index: expansions never outweigh the
// words they stand for, and identifiers are met however they are written.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "engine/recall_signals.h"

namespace velk {
namespace {

void add_text(TextIndex& index, const std::string& text) {
  index.add(index.size(), count_terms(analyze(text), identifier_terms(text)));
}

float weight_of(const WeightedTerms& terms, uint64_t term) {
  for (const auto& [t, w] : terms)
    if (t == term) return w;
  return 0.0f;
}

// "destroy" is a synonym of "ruin" in the lexicon. Held by one record where
// "ruin" is in many, it is far rarer: unchecked, a record saying "destroyed"
// would outscore one saying "ruined" for a question about ruin.
TEST(QueryWeightsTest, ARarerRelatedTermNeverOutweighsTheWordItself) {
  TextIndex index;
  for (int i = 0; i < 20; ++i) add_text(index, "the rain ruined picnic number " + std::to_string(i));
  add_text(index, "the storm destroyed the shed");
  for (int i = 0; i < 20; ++i) add_text(index, "filler text about nothing " + std::to_string(i));

  QueryTerms q = query_terms("what got ruined");
  const uint64_t ruin = term_hash(term_of("ruined")), destroy = term_hash(term_of("destroyed"));
  WeightedTerms terms = weighted_terms(q, index);
  float literal = weight_of(terms, ruin) * index.idf(ruin);
  float related = weight_of(terms, destroy) * index.idf(destroy);
  ASSERT_GT(related, 0.0f);  // still evidence
  EXPECT_LE(related, literal);

  // A word no record holds leans on its related terms as before.
  TextIndex without;
  add_text(without, "the storm destroyed the shed");
  add_text(without, "filler text about nothing");
  EXPECT_GT(weight_of(weighted_terms(q, without), destroy), weight_of(terms, destroy));
}

TEST(QueryWeightsTest, QuestionWordsRunTogetherMeetAnIdentifier) {
  TextIndex index;
  add_text(index, "poll_carrier runs every ten minutes per shipment");
  add_text(index, "we poll the API; the carrier is slow");
  QueryTerms q = query_terms("how often does poll carrier run");
  WeightedTerms terms = weighted_terms(q, index);
  EXPECT_GT(weight_of(terms, term_hash(term_of("pollcarrier"))), 0.0f);
  EXPECT_GT(index.score_of(terms, 0), index.score_of(terms, 1));
  // A run of words no record holds as one is left out of the scoring.
  EXPECT_EQ(weight_of(terms, term_hash(term_of("carrierrun"))), 0.0f);
}

// A short note or one saying the query's words twice scores above a full
// match: cut at 1 it would tie with the full match and lose its BM25 lead.
TEST(QueryWeightsTest, StrongMatchesKeepTheirOrderWithinTheRange) {
  const float full = 4.0f;
  EXPECT_DOUBLE_EQ(lexical_similarity(0.0f, full), 0.0);
  EXPECT_DOUBLE_EQ(lexical_similarity(1.0f, full), 0.25);  // weak matches read as their share
  EXPECT_DOUBLE_EQ(lexical_similarity(1.0f, 0.0f), 0.0);
  double previous = 0.0;
  for (float bm25 : {2.0f, 3.2f, 3.6f, 4.0f, 6.0f, 12.0f, 40.0f}) {
    double sim = lexical_similarity(bm25, full);
    EXPECT_GT(sim, previous) << bm25;
    EXPECT_LT(sim, 1.0) << bm25;
    previous = sim;
  }
}

// A query stating what happened asks for the note of a failure; asking,
// requesting or naming a few keywords does not.
TEST(QueryWeightsTest, AStatementOfWhatHappenedAsksForTheFailureNote) {
  const uint64_t bug = term_hash(term_of("bug"));
  auto asks_for_bug = [&](const char* text) {
    for (const auto& [cue, weight] : query_terms(text).cues)
      if (cue == bug) return weight > 0.0f;
    return false;
  };
  EXPECT_TRUE(asks_for_bug("Tail response times jump periodically on the payment service."));
  EXPECT_TRUE(asks_for_bug("the dashboard total lags behind new entries"));
  EXPECT_FALSE(asks_for_bug("Why do tail response times jump on the payment service?"));
  EXPECT_FALSE(asks_for_bug("does the dashboard total lag behind new entries"));
  EXPECT_FALSE(asks_for_bug("explain how the dashboard total is computed"));
  EXPECT_FALSE(asks_for_bug("dashboard total lag"));
  EXPECT_FALSE(asks_for_bug("redis broker choice celery workers"));
}

}  // namespace
}  // namespace velk
