// The kind of answer a question asks for, and the kinds a spoken turn holds.
#include <gtest/gtest.h>

#include <algorithm>

#include "engine/answer_kinds.h"
#include "engine/text_analyzer.h"
#include "engine/text_index.h"

namespace velk {
namespace {

// The questions go through split_words first. "How long" and "In which year" count as time, like
// "When". "How many" and "how much" count as quantity. A question about a favourite or what
// someone prefers counts as preference, while "What does ... do" and "Why" ask for no kind at all.
TEST(AnswerKindsTest, TellsTheKindAQuestionAsksFor) {
  const std::pair<const char*, AnswerKind> cases[] = {
      {"When did Tom go to Iceland?", AnswerKind::kTime},
      {"How long has Sam been mentored by Ruth?", AnswerKind::kTime},
      {"In which year did they marry?", AnswerKind::kTime},
      {"How many children does Kofi have?", AnswerKind::kQuantity},
      {"how much did the vet charge", AnswerKind::kQuantity},
      {"Where does Karim work?", AnswerKind::kPlace},
      {"Who taught Omar to swim?", AnswerKind::kPerson},
      {"Whose bike was stolen?", AnswerKind::kPerson},
      {"What is Anna's favourite film?", AnswerKind::kPreference},
      {"Which snacks does Jun prefer?", AnswerKind::kPreference},
      {"What does Fatima do for a living?", AnswerKind::kNone},
      {"Why did Raj stay?", AnswerKind::kNone},
      {"", AnswerKind::kNone},
  };
  for (const auto& [question, kind] : cases)
    EXPECT_EQ(answer_kind_asked(split_words(question)), kind) << question;
  // Of the three kinds checked, lifts_kind is false for no kind and for time and true for place,
  // so asking a kind does not always lift it.
  EXPECT_FALSE(lifts_kind(AnswerKind::kNone));
  EXPECT_FALSE(lifts_kind(AnswerKind::kTime));
  EXPECT_TRUE(lifts_kind(AnswerKind::kPlace));
}

// holds_answer_kind asks about one kind at a time, so one text can hold some kinds and not others.
TEST(AnswerKindsTest, TellsTheKindsATextHolds) {
  struct Case {
    const char* text;
    AnswerKind kind;
    bool held;
  };
  const Case cases[] = {
      {"we keep 12 hens", AnswerKind::kQuantity, true},
      {"Eighteen percent more than before", AnswerKind::kQuantity, true},
      {"one of them is mine", AnswerKind::kQuantity, false},
      {"he moved to Leeds last year", AnswerKind::kPlace, true},
      {"a new job at the Christie, oncology", AnswerKind::kPlace, true},
      // A capital that opens a sentence, a day or a month is no name.
      {"Leeds is lovely. In summer, anyway", AnswerKind::kPlace, false},
      {"we meet in May, on a Sunday", AnswerKind::kPlace, false},
      {"I went cycling with Marco", AnswerKind::kPerson, true},
      {"I did it myself. I'm proud", AnswerKind::kPerson, false},
      {"I love jazz", AnswerKind::kPreference, true},
      {"the jazz was loud", AnswerKind::kPreference, false},
      {"", AnswerKind::kPlace, false},
      {"'''", AnswerKind::kPerson, false},
      // A time is the question's cue words' business, never marked.
      {"last Tuesday at 9pm", AnswerKind::kTime, false},
  };
  for (const Case& c : cases) EXPECT_EQ(holds_answer_kind(c.text, c.kind), c.held) << c.text;
}

// Looks only for the term's hash among the document's terms, so a mark is present however many
// times it was counted.
bool marked(const DocTerms& doc, uint64_t term) {
  return std::any_of(doc.terms.begin(), doc.terms.end(), [&](const TermCount& t) { return t.hash == term; });
}

// The speaker's own name is no person named in the turn.
TEST(AnswerKindsTest, MarksASpokenTurnByWhatItSaysAfterTheSpeaker) {
  // Each turn gets its own DocTerms, so one turn's marks cannot satisfy another turn's check.
  DocTerms plain, naming, asking;
  mark_spoken_turn(plain, "Tom: hello there");
  mark_spoken_turn(naming, "Tom: I met Marco in Porto");
  mark_spoken_turn(asking, "Tom: did you meet Marco?");
  // "hello there" names no one and asks nothing, so neither the person mark nor the asked mark
  // appears.
  EXPECT_FALSE(marked(plain, answer_kind_term(AnswerKind::kPerson)));
  EXPECT_FALSE(marked(plain, asked_turn_term()));
  EXPECT_TRUE(marked(naming, answer_kind_term(AnswerKind::kPerson)));
  // A single turn can carry several kinds: Marco gives the person mark and Porto the place mark.
  EXPECT_TRUE(marked(naming, answer_kind_term(AnswerKind::kPlace)));
  // The question turn takes the asked mark and still keeps the person mark for the name it
  // contains.
  EXPECT_TRUE(marked(asking, asked_turn_term()));
  EXPECT_TRUE(marked(asking, answer_kind_term(AnswerKind::kPerson)));
}

}  // namespace
}  // namespace velk
