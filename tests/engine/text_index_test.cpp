// The pruned search of the text index against exhaustive scoring: on random
// stores and queries, with hidden documents, a write-time limit and tag
// filters, the pruned top must be the exhaustive top, scores and order alike.
#include <gtest/gtest.h>
#include <sys/mman.h>
#include <unistd.h>

#include <algorithm>
#include <random>
#include <map>
#include <set>

#include "engine/text_index.h"

namespace velk {
namespace {

struct RandomStore {
  TextIndex index;
  std::vector<bool> hidden;
  std::vector<std::set<int>> tags;
};

// Terms follow a Zipf-like law over a small vocabulary, so that common
// terms have long lists, many documents tie, and some counts are large.
RandomStore random_store(std::mt19937& rng, uint32_t docs, uint32_t vocabulary) {
  RandomStore s;
  std::uniform_real_distribution<double> u(0.0, 1.0);
  for (uint32_t doc = 0; doc < docs; ++doc) {
    std::map<uint64_t, uint16_t> counts;
    uint16_t length = static_cast<uint16_t>(1 + rng() % 40);
    for (uint16_t w = 0; w < length; ++w) counts[1 + static_cast<uint64_t>(vocabulary * u(rng) * u(rng))]++;
    if (rng() % 50 == 0) counts[1] = static_cast<uint16_t>(200 + rng() % 2000);
    DocTerms terms;
    terms.length = rng() % 30 == 0 ? 0 : length;
    for (const auto& [hash, count] : counts) terms.terms.push_back({hash, count});
    s.index.add(doc, terms);
    s.hidden.push_back(rng() % 5 == 0);
    s.tags.push_back({static_cast<int>(rng() % 4), static_cast<int>(rng() % 4)});
  }
  return s;
}

WeightedTerms random_query(std::mt19937& rng, uint32_t vocabulary, size_t most_terms = 8) {
  const float weights[] = {0.05f, 0.3f, 0.5f, 1.0f, 1.0f, 1.5f};
  WeightedTerms terms;
  size_t n = 1 + rng() % most_terms;
  while (terms.size() < n) {
    uint64_t term = 1 + rng() % (vocabulary + 20);  // some terms no document holds
    if (std::none_of(terms.begin(), terms.end(), [&](const auto& t) { return t.first == term; }))
      terms.emplace_back(term, weights[rng() % 6]);
  }
  return terms;
}

ScoredDocs exhaustive(const TextIndex& index, const WeightedTerms& terms, uint32_t limit, size_t k,
                      const std::function<bool(uint32_t)>& keep) {
  std::vector<float> scores(index.size(), 0.0f);
  std::vector<uint32_t> touched;
  index.score(terms, limit, scores, touched);
  ScoredDocs all;
  for (uint32_t doc : touched)
    if (keep(doc)) all.emplace_back(scores[doc], doc);
  std::sort(all.begin(), all.end(), [](const auto& a, const auto& b) {
    return a.first > b.first || (a.first == b.first && a.second > b.second);
  });
  if (all.size() > k) all.resize(k);
  return all;
}

TEST(TextIndexTest, PrunedTopEqualsExhaustiveScoring) {
  std::mt19937 rng(20261215);
  for (uint32_t vocabulary : {30u, 400u, 3000u}) {
    RandomStore s = random_store(rng, 4000, vocabulary);
    std::function<bool(uint32_t)> filters[] = {
        [](uint32_t) { return true; },
        [&](uint32_t doc) { return !s.hidden[doc]; },
        [&](uint32_t doc) { return !s.hidden[doc] && s.tags[doc].count(2) > 0; },
    };
    // Long queries (up to 120 terms) too: which terms a document holds
    // then spans more than one word of bits, and their parts must still
    // add up in the query's order.
    for (int q = 0; q < 330; ++q) {
      WeightedTerms terms = random_query(rng, vocabulary, q < 300 || vocabulary < 400 ? 8 : 120);
      uint32_t limit = q % 3 == 0 ? static_cast<uint32_t>(rng() % 4001) : 4000;
      size_t k = std::vector<size_t>{1, 5, 50, 200}[rng() % 4];
      const auto& keep = filters[q % 3];
      ScoredDocs expected = exhaustive(s.index, terms, limit, k, keep);
      ASSERT_EQ(s.index.best(terms, limit, k, keep), expected)
          << "vocabulary " << vocabulary << ", query " << q << ", limit " << limit << ", k " << k;
      for (const auto& [score, doc] : expected) ASSERT_EQ(s.index.score_of(terms, doc), score);
    }
  }
}

TEST(TextIndexTest, PrunedSearchOfAnEmptyIndexOrPool) {
  TextIndex index;
  WeightedTerms terms{{7, 1.0f}};
  auto all = [](uint32_t) { return true; };
  EXPECT_TRUE(index.best(terms, 0, 10, all).empty());
  index.add(0, DocTerms{3, {{7, 1}}});
  EXPECT_TRUE(index.best(terms, 1, 0, all).empty());
  EXPECT_TRUE(index.best(terms, 0, 10, all).empty());  // written after the limit
  EXPECT_EQ(index.best(terms, 1, 10, all).size(), 1u);
  EXPECT_EQ(index.score_of(terms, 5), 0.0f);
}

// A loaded index borrows its postings from one block until an append copies
// a list out: it must answer as the saved one, also once both have grown.
// Saves `saved` and loads what was written into `loaded`, which must keep
// its own copy.
void save_and_load(TextIndex& saved, TextIndex& loaded) {
  int fd = memfd_create("index", 0);
  ASSERT_GE(fd, 0);
  SnapshotWriter out(fd);
  saved.save_snapshot(out);
  out.finish();
  std::string bytes(out.written(), '\0');
  ASSERT_EQ(pread(fd, bytes.data(), bytes.size(), 0), static_cast<ssize_t>(bytes.size()));
  close(fd);
  SnapshotReader in(bytes.data(), bytes.size());
  loaded.load_snapshot(in);
  bytes.assign(bytes.size(), '\xff');
  EXPECT_EQ(in.remaining(), 0u);
}

TEST(TextIndexTest, ALoadedIndexAnswersAndGrowsAsTheSavedOne) {
  std::mt19937 rng(7);
  RandomStore saved = random_store(rng, 3000, 400);
  TextIndex loaded;
  save_and_load(saved.index, loaded);

  auto all = [](uint32_t) { return true; };
  for (int round = 0; round < 2; ++round) {
    ASSERT_EQ(loaded.size(), saved.index.size());
    for (int q = 0; q < 200; ++q) {
      WeightedTerms terms = random_query(rng, 400);
      ASSERT_EQ(loaded.best(terms, loaded.size(), 20, all), saved.index.best(terms, saved.index.size(), 20, all))
          << "round " << round << ", query " << q;
      ASSERT_EQ(exhaustive(loaded, terms, loaded.size(), 50, all),
                exhaustive(saved.index, terms, saved.index.size(), 50, all));
    }
    RandomStore more = random_store(rng, 500, 400);  // appended to every list, the common ones often
    for (uint32_t doc = 0; doc < 500; ++doc) {
      DocTerms terms;
      terms.length = more.index.length(doc);
      for (uint64_t term = 1; term <= 400; ++term)
        if (more.index.contains(term, doc)) terms.terms.push_back({term, 1});
      loaded.add(loaded.size(), terms);
      saved.index.add(saved.index.size(), terms);
    }
  }
}

// The term table doubles and moves its terms over a few at each new term.
// Each document brings a new term and one of its elder's, so lists are
// found in both tables while they move; some terms share their low bits,
// so probes run across moved and unmoved slots. At every step every term
// holds exactly its documents, and a snapshot saved in the middle of a
// move (just past 2,048 terms) loads whole and grows on as the saved one.
TEST(TextIndexTest, FindsEveryTermWhileTheTableMovesItsTerms) {
  std::mt19937_64 rng(11);
  std::vector<uint64_t> terms;
  std::vector<std::vector<uint32_t>> postings;  // by term's number
  TextIndex index, loaded;
  auto add = [&](TextIndex& to, uint32_t doc) {
    DocTerms d;
    d.length = 2;
    d.terms.push_back({terms[doc], 1});
    if (doc > 0) d.terms.push_back({terms[doc / 2], 1});
    to.add(doc, d);
  };
  auto holds_exactly = [&](const TextIndex& i, uint32_t docs) {
    for (uint32_t t = 0; t < docs; ++t) {
      const std::vector<uint32_t>& held = postings[t];
      if (i.document_frequency(terms[t]) != held.size()) return false;
      for (uint32_t doc : {held.front(), held.back()})
        if (!i.contains(terms[t], doc)) return false;
    }
    return true;
  };
  constexpr uint32_t kSavedAt = 2060, kDocs = 9000;
  for (uint32_t doc = 0; doc < kDocs; ++doc) {
    terms.push_back(doc % 256 == 0 ? rng() << 14 | 5 : rng() | 2);
    postings.push_back({doc});
    if (doc > 0) postings[doc / 2].push_back(doc);
    add(index, doc);
    ASSERT_TRUE(holds_exactly(index, doc + 1)) << doc;
    if (doc + 1 == kSavedAt) save_and_load(index, loaded);
    if (doc + 1 > kSavedAt) add(loaded, doc);
  }
  ASSERT_TRUE(holds_exactly(loaded, kDocs));
  for (uint32_t t = 0; t < kDocs; ++t)
    for (uint32_t doc : postings[t]) ASSERT_TRUE(loaded.contains(terms[t], doc) && index.contains(terms[t], doc));
  const WeightedTerms query = {{terms[3], 1.0f}, {terms[kDocs - 1], 1.0f}};
  auto all = [](uint32_t) { return true; };
  EXPECT_EQ(loaded.best(query, kDocs, 10, all), index.best(query, kDocs, 10, all));
  EXPECT_EQ(index.best(query, kDocs, 10, all).size(), 4u);
}

TEST(PostingListTest, TheFirstAppendCopiesABorrowedRunOut) {
  Posting block[] = {{1, 2}, {3, 1}, {5, 4}};
  PostingList list(block, 2);
  EXPECT_TRUE(list.borrowed());
  EXPECT_EQ(list.begin(), block);
  list.push_back({9, 1});
  EXPECT_FALSE(list.borrowed());
  EXPECT_NE(list.begin(), block);
  EXPECT_EQ(block[2].doc, 5u);  // the block is only read
  for (uint32_t doc = 10; doc < 1000; ++doc) list.push_back({doc, static_cast<uint16_t>(doc % 7)});
  PostingList moved = std::move(list);
  ASSERT_EQ(moved.size(), 993u);
  EXPECT_EQ(moved[0].doc, 1u);
  EXPECT_EQ(moved[1].count, 1u);
  EXPECT_EQ(moved[2].doc, 9u);
  for (uint32_t i = 3; i < moved.size(); ++i) ASSERT_EQ(moved[i].doc, i + 7);
}

}  // namespace
}  // namespace velk
