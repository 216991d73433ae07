// Coverage: each of the question's own words counts once, by its rarity,
// and among many notes the one covering the question gains on one that
// repeats a single word of it.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "engine/term_coverage.h"

namespace velk {
namespace {

// One tenant's notes, each record's doc number its sequence number less one.
struct Notes {
  Notes() { catalog.add_tenant("t", 1, 0); }
  Catalog catalog;
  TextIndex index;

  void add(const std::string& text) {
    uint32_t doc = index.size();
    index.add(doc, count_terms(analyze(text), identifier_terms(text)));
    RecordMeta meta;
    meta.event_id = "00000000-0000-4000-8000-" + std::string(12 - std::to_string(doc).size(), '0') + std::to_string(doc);
    meta.tenant = 1;
    meta.doc = doc;
    catalog.add(doc + 1, meta, {});
  }
  // Every note as a candidate of the same similarity.
  std::vector<RankedRecord> alike() const {
    std::vector<RankedRecord> ranked;
    for (uint32_t doc = 0; doc < index.size(); ++doc) ranked.push_back({.seq = doc + 1, .similarity = 0.8});
    return ranked;
  }
};

TEST(TermCoverageTest, EachQueryWordCountsOnceByItsRarity) {
  Notes n;
  n.add("ledger ledger ledger ledger");
  n.add("the export of the ledger stalls at night");
  n.add("nothing to see");
  for (int i = 0; i < 5; ++i) n.add("a stall at the market " + std::to_string(i));
  QueryTerms q = query_terms("ledger stall");
  const double ledger = n.index.idf(term_hash(term_of("ledger"))), stall = n.index.idf(term_hash(term_of("stall")));
  // Asked in any order, of documents at the ends of the postings and past them.
  const std::vector<double> coverage = TermCoverage(q, n.index).of({2, 7, 0, 1, 0, 40});
  ASSERT_EQ(coverage.size(), 6u);
  EXPECT_EQ(coverage[0], 0.0);
  EXPECT_NEAR(coverage[1], stall / (ledger + stall), 1e-9);
  EXPECT_NEAR(coverage[2], ledger / (ledger + stall), 1e-9);
  EXPECT_NEAR(coverage[3], 1.0, 1e-9);
  EXPECT_EQ(coverage[4], coverage[2]);
  EXPECT_EQ(coverage[5], 0.0);
}

TEST(TermCoverageTest, JointlyCountsEachWordOnceWhicheverDocumentHoldsIt) {
  Notes n;
  n.add("ledger ledger ledger");
  n.add("the ledger stalls");
  n.add("a stall at the market");
  n.add("nothing to see");
  const TermCoverage covers(query_terms("ledger stall"), n.index);
  const double ledger = n.index.idf(term_hash(term_of("ledger"))), stall = n.index.idf(term_hash(term_of("stall")));
  EXPECT_NEAR(covers.jointly({0, 2}), 1.0, 1e-9);
  EXPECT_NEAR(covers.jointly({0, 3, 40}), ledger / (ledger + stall), 1e-9);
  EXPECT_NEAR(covers.jointly({1, 0, 2}), 1.0, 1e-9);
  EXPECT_EQ(covers.jointly({3}), 0.0);
  EXPECT_EQ(covers.jointly({}), 0.0);
}

TEST(TermCoverageTest, OfManyNotesAlikeTheFullerAnswerGains) {
  Notes n;
  for (int i = 0; i < 10; ++i) n.add("the ledger of shop " + std::to_string(i));
  n.add("the export of the ledger stalls at night");
  std::vector<RankedRecord> ranked = n.alike();
  favour_coverage(n.catalog, TermCoverage(query_terms("ledger stall"), n.index), false, ranked);
  EXPECT_DOUBLE_EQ(ranked.back().similarity, 0.8);  // the fullest keeps its similarity
  for (size_t i = 0; i + 1 < ranked.size(); ++i) EXPECT_LT(ranked[i].similarity, 0.8);
}

// Fewer candidates than a reply shows, and a conversation's turns, keep the
// lexical order.
TEST(TermCoverageTest, FewCandidatesAndConversationsAreLeftAlone) {
  Notes few;
  for (int i = 0; i < 5; ++i) few.add("the ledger of shop " + std::to_string(i));
  few.add("the export of the ledger stalls at night");
  Notes chat;
  for (int i = 0; i < 10; ++i) chat.add("Ben: the ledger of shop " + std::to_string(i));
  chat.add("Ana: the export of the ledger stalls at night");
  for (Notes* n : {&few, &chat}) {
    std::vector<RankedRecord> ranked = n->alike();
    ASSERT_EQ(from_a_conversation(n->catalog, n->index, ranked), n == &chat);
    favour_coverage(n->catalog, TermCoverage(query_terms("ledger stall"), n->index),
                    from_a_conversation(n->catalog, n->index, ranked), ranked);
    for (const RankedRecord& r : ranked) EXPECT_DOUBLE_EQ(r.similarity, 0.8);
  }
}

}  // namespace
}  // namespace velk
