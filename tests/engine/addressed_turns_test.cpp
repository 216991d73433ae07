// Whether a spoken turn talks to its listener, and the mark it carries.
#include <gtest/gtest.h>

#include <algorithm>

#include "engine/addressed_turns.h"
#include "engine/text_index.h"

namespace velk {
namespace {

TEST(AddressedTurnsTest, TellsATurnSaidToItsListener) {
  const std::pair<const char*, bool> cases[] = {
      {"the shed you started back in August?", true},
      {"Your dad knew too.", true},
      {"You're invited, you have to dance.", true},
      {"you’ve earned it", true},  // a typographic apostrophe
      {"Thank YOU for coming", true},
      {"I cooked dinner on Friday", false},
      {"Young players and a youth league", false},  // words that only start alike
      {"Yourk Street is closed", false},
      {"", false},
  };
  for (const auto& [text, addressed] : cases) EXPECT_EQ(addresses_listener(text), addressed) << text;
}

bool marked(const DocTerms& doc, uint64_t term) {
  return std::any_of(doc.terms.begin(), doc.terms.end(), [&](const TermCount& t) { return t.hash == term; });
}

// Only what is said counts, never the speaker's name.
TEST(AddressedTurnsTest, MarksASpokenTurnByWhatItSaysAfterTheSpeaker) {
  DocTerms to_listener, plain;
  mark_spoken_turn(to_listener, "Nadia: you swam in them. In August.");
  mark_spoken_turn(plain, "You: I swam in them");
  EXPECT_TRUE(marked(to_listener, addressed_turn_term()));
  EXPECT_FALSE(marked(plain, addressed_turn_term()));
}

}  // namespace
}  // namespace velk
