// How many of recall's candidates the answer keeps.
#include <gtest/gtest.h>

#include <cmath>

#include "engine/ids_and_clock.h"
#include "engine/answer_cut.h"
#include "engine_test_support.h"

namespace velk::testing {
namespace {

std::vector<std::string> ids_of(const List& records) {
  std::vector<std::string> ids;
  for (const Value& r : records) ids.push_back(r.get("event_id")->as_str());
  return ids;
}

// `n` candidates, each as likely as `weight` on the constant makes it, the
// first `best` of them matching as well as the best.
std::vector<CutFeatures> alike(size_t n, size_t best = 1) {
  std::vector<CutFeatures> out(n, CutFeatures{});
  for (size_t i = 0; i < n; ++i) {
    out[i][kConstant] = 1.0;
    out[i][kShareOfBest] = i < best ? 1.0 : 0.5;
  }
  return out;
}

TEST(AnswerLength, KeepsWhileTheTailIsLikelyAndPastTheTenthOnlyLikelyOrBestMatches) {
  const CutFeatures even{};  // every candidate 0.5
  struct Case {
    const char* what;
    size_t candidates, best;
    double tail_floor, deep_floor;
    size_t kept;
  } cases[] = {
      {"no candidates", 0, 0, 0.0, 0.0, 0},
      {"no floors", 5, 1, 0.0, 0.0, 5},
      {"tails 2.5 2 1.5 1 0.5 against 1.2", 5, 1, 1.2, 0.0, 3},
      {"a tail floor above everything", 5, 1, 3.0, 0.0, 0},
      {"past the tenth, too unlikely", 15, 1, 0.0, 0.6, 10},
      {"past the tenth, likely enough", 15, 1, 0.0, 0.4, 15},
      {"past the tenth, as good as the best", 15, 15, 0.0, 0.6, 15},
      {"past the tenth, the best matches only", 15, 12, 0.0, 0.6, 12},
  };
  for (const Case& c : cases) {
    const CutModel model{even, c.tail_floor, c.deep_floor};
    EXPECT_EQ(answer_length(model, alike(c.candidates, c.best)), c.kept) << c.what;
  }
}

TEST(AnswerPicks, LeavesOutLongUnlikelyRecordsButNeverTheFirst) {
  // Every candidate 0.5; with their lines, 900 characters cost a thousand,
  // 1,900 two thousand, 100 two hundred (to the power given). Each record
  // counts only as far as those picked above it might all miss: the second
  // is worth 0.5 × 0.5 over its cost.
  std::vector<CutFeatures> candidates = alike(3);
  const size_t chars[] = {900, 1900, 100};
  for (size_t i = 0; i < 3; ++i) candidates[i][kLength] = std::log1p(static_cast<double>(chars[i]));
  struct Case {
    double worth_floor, length_power;
    std::vector<size_t> picks;
  } cases[] = {
      {0.0, 1.0, {0, 1, 2}},
      {0.1, 1.0, {0, 1, 2}},  // 0.125, then 0.125 / 0.2
      {0.2, 1.0, {0, 2}},     // 0.125 is too little; then 0.25 / 0.2
      {0.1, 2.0, {0, 2}},     // 0.25 / 4 is too little; then 0.25 / 0.04
      {10.0, 1.0, {0}},       // the first stays
  };
  for (const Case& c : cases)
    EXPECT_EQ(answer_picks(CutModel{CutFeatures{}, 0.0, 0.0, c.worth_floor, c.length_power}, candidates), c.picks)
        << c.worth_floor << " " << c.length_power;
}

TEST(AnswerLength, TheFittedModelFindsTheFirstOfAStrongMatchMoreLikelyThanAWeakOne) {
  CutFeatures strong = alike(1)[0], weak = alike(1)[0];
  strong[kBestSimilarity] = strong[kSimilarity] = strong[kCoverage] = strong[kShareOfCoverage] = 1.0;
  weak[kBestSimilarity] = weak[kSimilarity] = weak[kCoverage] = 0.2;
  weak[kShareOfCoverage] = 1.0;
  const CutModel& fitted = answer_cut_model();
  EXPECT_GT(answer_likelihood(fitted, strong), answer_likelihood(fitted, weak));
  EXPECT_GT(answer_likelihood(fitted, strong), 0.5);
}

TEST(AnswerCut, WeakMatchesPastTheTenthAreCutButPinnedAndEqualMatchesStay) {
  TempDir dir;
  OndrelDB db(dir.path());
  remember(db, "t", "the harbor crane night shift starts at ten");
  for (int i = 0; i < 24; ++i) remember(db, "t", "harbor visit number " + std::to_string(i));
  std::string pinned = remember(db, "t", "harbor fees are paid monthly", {}, {}, 0.97);
  List found = recall(db, "t", "who runs the harbor crane night shift", {{"top_k", 30}});
  EXPECT_LE(found.size(), 11u);
  bool has_pinned = false;
  for (const Value& r : found) has_pinned = has_pinned || r.get("event_id")->as_str() == pinned;
  EXPECT_TRUE(has_pinned);

  for (int i = 0; i < 30; ++i) remember(db, "u", "dock pump check " + std::to_string(i));
  EXPECT_EQ(recall(db, "u", "dock pump check", {{"top_k", 30}}).size(), 30u);
}

TEST(AnswerCut, AStoreAnswersAlikeHoweverLongAgoItWasWritten) {
  // Recency falls alike for notes written together; how many of them the
  // answer keeps must not follow it.
  TempDir dir;
  OndrelDB db(dir.path());
  const char* notes[] = {
      "billing service deploys to production with helm from the release branch",
      "billing invoices are emailed to customers on the first of the month",
      "the production database is postgres 15 with one read replica",
      "deploy scripts live in ops/ and need the kube context set",
      "service mesh is linkerd; retries are configured per route",
      "the staging cluster is rebuilt every night from main",
      "release notes are written by whoever cuts the release branch",
      "payments go through stripe; webhooks land on the billing service",
      "helm charts are versioned with the app and pinned in the umbrella chart",
      "rollbacks use helm rollback to the previous revision",
  };
  for (const char* n : notes) remember(db, "t", n);
  const char* questions[] = {"how do we ship the billing service to production", "what happens when a release fails",
                             "where do customers get their invoices", "which database runs in production"};
  const int64_t later = wall_clock_ms() + 90LL * 24 * 3600 * 1000;
  for (const char* q : questions) {
    EXPECT_EQ(ids_of(recall(db, "t", q)), ids_of(recall(db, "t", q, {{"as_of_ms", later}}))) << q;
  }
}

}  // namespace
}  // namespace velk::testing
