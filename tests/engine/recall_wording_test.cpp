// recall of dialogue turns asked about in other words than they were said in:
// general words for specific ones, question phrasing, the kind of answer a
// question expects, and who said what.
#include <gtest/gtest.h>

#include "engine_test_support.h"

namespace velk::testing {
namespace {

struct Case {
  const char* question;
  const char* answer;
  std::vector<const char*> distractors;
};

// Small talk between the answer's speaker and Sam that matches none of the
// questions, so that term weights are those of a conversation between two
// people rather than of a handful of records.
const char* const kBackground[] = {
    "morning! how are you doing?",
    "good thanks, a bit sleepy",
    "same here, long week",
    "the weather has been awful",
    "it rained all of Tuesday",
    "at least the weekend is close",
    "any plans?",
    "nothing much, maybe a film",
    "sounds nice",
    "talk soon!",
};

// Each case in a tenant of its own, after the background; the answer must
// rank first. Two turns that match nothing come before each distractor and
// the answer, so that none gains from following a matching turn and the
// words alone decide.
void expect_answer_first(const std::vector<Case>& cases, const Object& settings = {}) {
  TempDir dir;
  OndrelDB db(dir.path(), settings);
  int n = 0;
  for (const Case& c : cases) {
    std::string tenant = "t" + std::to_string(n++);
    std::string speaker = std::string(c.answer).substr(0, std::string(c.answer).find(':'));
    bool theirs = true;
    for (const char* line : kBackground) {
      remember(db, tenant, (theirs ? speaker : "Sam") + ": " + line);
      theirs = !theirs;
    }
    std::vector<const char*> lines = c.distractors;
    lines.push_back(c.answer);
    for (const char* line : lines) {
      remember(db, tenant, "Sam: ok");
      remember(db, tenant, "Sam: right");
      remember(db, tenant, line);
    }
    List r = recall(db, tenant, c.question);
    ASSERT_FALSE(r.empty()) << c.question;
    EXPECT_EQ(content_of(r[0]), c.answer) << c.question << " gave " << content_of(r[0]);
  }
}

TEST(RecallWordingTest, GeneralWordsAndSetPhrasesFindTheSpecificAnswer) {
  std::vector<Case> cases = {
      {"What instrument is Priya learning?",
       "Priya: I started the cello in January",
       {"Priya: I passed my driving test at last", "Priya: the neighbours complain about the noise"}},
      // "for a living" asks for a job, not for where someone lives.
      {"What does Fatima do for a living?",
       "Fatima: I'm a midwife at the city hospital",
       {"Fatima: I'm living in Leeds these days", "Fatima: the flat has a tiny balcony"}},
      {"What is Marisol's diet?",
       "Marisol: I'm vegetarian, so no octopus for me",
       {"Marisol: dinner was lovely", "Marisol: I still miss the food at home"}},
      {"Which sports does Tom do?",
       "Tom: I go bouldering with the other teachers on Wednesdays",
       {"Tom: does Elsie still like volcanoes?", "Tom: the match on TV was dull"}},
      {"What new sport did Marisol take up?",
       "Marisol: I started roller skating in the park",
       {"Marisol: will you take the train?", "Marisol: take your time, no rush"}},
  };
  expect_answer_first(cases);
  expect_answer_first(cases, Object{{"embedding", "none"}});
}

TEST(RecallWordingTest, QuestionPhrasingAndCommonVerbsDoNotOutweighTheTopic) {
  expect_answer_first({
      // "kind" frames the question; turns that are themselves questions of
      // a kind must not win on it.
      {"What kind of bird does Jun have?",
       "Jun: my parrot shouts good morning at five",
       {"Jun: what kind of designs?", "Jun: what kind of music do you play?"}},
      // "get" and "new" say little; the pet is what is asked about.
      {"What new pet did Marisol get?",
       "Marisol: I adopted a ginger kitten from the shelter",
       {"Marisol: did you get my message?", "Marisol: the new sofa arrived"}},
  });
}

TEST(RecallWordingTest, WhenQuestionsFavourTurnsThatSayWhen) {
  expect_answer_first({
      {"When did Tom go to Iceland?",
       "Tom: we flew to Iceland last March",
       {"Tom: Iceland was beautiful, green lights over the sky", "Tom: Iceland is pricey"}},
      {"How many children does Kofi have?",
       "Kofi: two kids, twins",
       {"Kofi: the kids are loud", "Kofi: kids love the park"}},
  });
}

// The distractors share as many of the question's words, in fewer words of
// their own; only the answer holds the kind asked for.
TEST(RecallWordingTest, QuestionsForANumberPlaceOrPersonFavourTurnsHoldingOne) {
  const std::vector<Case> cases = {
      {"Where does Lena's sister work?",
       "Lena: my sister works at Northway, the supermarket",
       {"Lena: my sister hates work", "Lena: work is hard for my sister"}},
      {"Who taught Omar to swim?",
       "Omar: my aunt Rana taught me to swim in the lake",
       {"Omar: I taught my son to swim", "Omar: swim lessons taught me nothing"}},
      {"How many hens does Ines keep?",
       "Ines: we keep 12 hens in the orchard",
       {"Ines: the hens keep me busy", "Ines: keep the hens away from the dog"}},
  };
  expect_answer_first(cases);
  expect_answer_first(cases, Object{{"embedding", "none"}});
}

// Lexical ranking only: BM25 favours the shorter turn addressed to Anna,
// and only the speaker's own name outweighs that. (With vectors the cosine
// of a three-word turn can still tip it the other way; the speaker is a
// prior, not a filter.)
TEST(RecallWordingTest, APersonsOwnTurnsComeBeforeTurnsAddressedToThem) {
  expect_answer_first({{"What did Anna paint?",
                        "Anna: I painted the old lighthouse at dawn",
                        {"Ben: Anna, did you paint today?", "Ben: Anna, painting again?"}}},
                      Object{{"embedding", "none"}});
}

}  // namespace
}  // namespace velk::testing
