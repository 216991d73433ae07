// How text becomes search terms, shared by the lexical index, the query side
// and the local embedder: Unicode-aware word splitting with case and
// diacritic folding (as SQLite's "unicode61" tokenizer does), English stop
// words dropped, irregular forms mapped to their base word, then the Porter
// stemmer.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace velk {

// Bumped whenever the terms produced for a text change, so that indexes
// built by an older analyzer are rebuilt.
inline constexpr uint32_t kAnalyzerVersion = 11;

// Folded words in text order: lower case, diacritics removed, an
// apostrophe joined into its word ("don't" -> "dont") and a possessive "'s"
// dropped ("Anna's" -> "anna").
std::vector<std::string> split_words(std::string_view text);

bool is_stop_word(std::string_view folded_word);

// A stop word's small number (1 and up), or 0 for any other word.
uint8_t stop_word_id(std::string_view folded_word);

// The search term of one folded word: its base form, stemmed.
std::string term_of(std::string_view folded_word);

// The stop words on one side of a content word, as their stop_word_ids:
// how many there were, and the kKept nearest the word (nearest last in the
// run before it, nearest first in the run after it).
struct StopRun {
  static constexpr size_t kKept = 7;
  uint8_t count = 0;  // capped at 255
  uint8_t ids[kKept] = {};
};

struct AnalyzedWord {
  std::string word;      // folded
  std::string term;      // stemmed
  bool speaker = false;  // part of a leading "Name:" that says who speaks
  // The stop words dropped before and after it, so that a name such as
  // "log in" or "out of memory" is told from the bare "log" or "memory".
  StopRun before, after;
};

// The content words of a text with their terms, stop words dropped. When
// every word is a stop word they are all kept, so "what is it" still says
// something. A text that opens with a speaker's name and a colon ("Anna:
// ...", "Dr Lee: ...") has those words marked as the speaker.
std::vector<AnalyzedWord> analyze(std::string_view text);

// The same for words already split and folded, the first `speaker_words`
// of them being the speaker's name.
std::vector<AnalyzedWord> analyze_words(const std::vector<std::string>& words, size_t speaker_words = 0);

// The length of a leading "Name:" (one to three words of letters and a
// colon, then a space), or 0 when the text opens otherwise.
size_t speaker_prefix_length(std::string_view text);

// The terms an identifier adds beside its words, so that "the assign driver
// call" meets assignDriver and assign_driver alike: the parts of a CamelCase
// word ("assign", "driver" of "assignDriver", stop words left out), and the
// parts of a name joined by "_", "-", ".", "/" or ":" run together
// ("assigndriver" of "assign_driver" and of "--assign-driver"; "timeafter" of
// "time.After"), once per name and once for a whole dotted path or file
// path. Only parts with a letter make an identifier: "2024-03-01" and "1.2"
// add nothing.
std::vector<std::string> identifier_terms(std::string_view text);

// A 64-bit FNV-1a hash, the identity of a term in the indexes.
uint64_t term_hash(std::string_view term);

}  // namespace velk
