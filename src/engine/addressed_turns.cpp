#include "engine/addressed_turns.h"

#include <algorithm>
#include <string>
#include <vector>

#include "engine/text_analyzer.h"

namespace velk {

bool addresses_listener(std::string_view said) {
  // Folded as split_words folds them: the apostrophe of "you're" joined.
  static const std::string_view kSecondPerson[] = {"you",   "your",  "yours", "yourself", "yourselves",
                                                   "youre", "youve", "youll", "youd"};
  const std::vector<std::string> words = split_words(said);
  return std::any_of(words.begin(), words.end(), [](const std::string& w) {
    return std::find(std::begin(kSecondPerson), std::end(kSecondPerson), w) != std::end(kSecondPerson);
  });
}

}  // namespace velk
