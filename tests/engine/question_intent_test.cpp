// The kind of memory a question asks for, and how it meets a note's tags.
#include <gtest/gtest.h>

#include <algorithm>

#include "engine/question_intent.h"
#include "engine/recall_signals.h"
#include "engine/text_analyzer.h"
#include "engine_test_support.h"

namespace velk::testing {
namespace {

using Kinds = std::vector<MemoryKind>;
constexpr MemoryKind kDecision = MemoryKind::kDecision, kConvention = MemoryKind::kConvention,
                     kSetup = MemoryKind::kSetup, kOpen = MemoryKind::kOpen, kPreference = MemoryKind::kPreference;

TEST(QuestionIntentTest, TellsTheKindOfMemoryFromTheFormOfAQuestion) {
  const std::pair<const char*, Kinds> cases[] = {
      {"Why did we go with Postgres?", {kDecision}},
      {"Why didn't we choose Kafka for the event bus?", {kDecision}},
      {"Which queue was picked, and what was the rationale?", {kDecision}},
      {"How do I run the API on my laptop?", {kSetup}},
      {"how can I set up the test database", {kSetup}},
      {"What does the user prefer for commit messages?", {kPreference}},
      {"what does the user want in a PR description", {kPreference}},
      {"Are we allowed to call the billing API from the web tier?", {kConvention}},
      {"What's the naming rule for branches?", {kConvention}},
      // What ought to be done: by the project's rules or the user's wishes.
      {"How should errors be logged?", {kPreference, kConvention}},
      {"May I force-push to main?", {kPreference, kConvention}},
      {"Can we drop Python 3.8 yet?", {kOpen}},
      {"Is the upgrade still pending?", {kOpen}},
      {"Are we switching to the open-source fork?", {kOpen}},
      // A question's form that names no kind, and no question at all.
      {"What does the nightly export write?", {}},
      {"How are the Go packages laid out?", {}},
      {"Are we there", {}},
      {"terraform plan output", {}},
      {"", {}},
  };
  for (const auto& [question, kinds] : cases) EXPECT_EQ(memory_kinds_asked(split_words(question)), kinds) << question;
}

bool intends(const QueryTerms& q, const char* tag) {
  return std::binary_search(q.intent_tags.begin(), q.intent_tags.end(), term_hash(term_of(tag)));
}

// The words of a kind are matched as tags are analysed ("decisions" and
// "decision" alike); a failure stated asks for a bug note, a question
// about one does not.
TEST(QuestionIntentTest, AQueryCarriesTheTagWordsOfTheKindsItAsksFor) {
  EXPECT_TRUE(intends(query_terms("why did we go with Redis?"), "decision"));
  EXPECT_TRUE(intends(query_terms("why did we go with Redis?"), "decisions"));
  EXPECT_FALSE(intends(query_terms("why did we go with Redis?"), "bug"));
  EXPECT_TRUE(intends(query_terms("The nightly export hangs after the upgrade."), "bug"));
  EXPECT_FALSE(intends(query_terms("why does the nightly export hang?"), "bug"));
  EXPECT_TRUE(query_terms("redis cache ttl").intent_tags.empty());
}

// Two notes alike in their words: the one tagged as the kind the question
// asks for comes first, its tag overlap counting half of a tag the query
// names. Tags in other words change nothing: the newer of equals first.
TEST(QuestionIntentTest, TheNoteTaggedWithTheKindAskedForComesFirst) {
  const char* const text = "The session cache is Redis with a one hour expiry";
  const char* const questions[] = {"why did we go with Redis for the session cache?",
                                   "how do I run the Redis session cache locally?"};
  TempDir dir;
  OndrelDB db(dir.path());
  std::string decision = remember(db, "kinds", text, List{"decision"});
  std::string setup = remember(db, "kinds", text, List{"setup"});
  std::string first = remember(db, "other", text, List{"ops"});
  std::string second = remember(db, "other", text, List{"web"});
  for (int i = 0; i < 2; ++i) {
    List kinds = recall(db, "kinds", questions[i]);
    ASSERT_EQ(kinds.size(), 2u) << questions[i];
    EXPECT_EQ(kinds[0].get("event_id")->as_str(), i == 0 ? decision : setup) << questions[i];
    EXPECT_DOUBLE_EQ(kinds[0].get("score_breakdown")->get("tag_overlap")->as_double(), 0.5);
    EXPECT_DOUBLE_EQ(kinds[1].get("score_breakdown")->get("tag_overlap")->as_double(), 0.0);
    List other = recall(db, "other", questions[i]);
    ASSERT_EQ(other.size(), 2u) << questions[i];
    EXPECT_EQ(other[0].get("event_id")->as_str(), second) << questions[i];
    EXPECT_EQ(other[0].get("score")->as_double(), other[1].get("score")->as_double()) << questions[i];
  }
}

}  // namespace
}  // namespace velk::testing
