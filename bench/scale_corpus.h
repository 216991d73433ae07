// The scale benchmark's corpus: short coding notes whose words follow Zipf's
// law over a 40,000-word English-like vocabulary, and recall queries of
// three words from one stored note plus one other word. Everything comes
// from fixed seeds, so every run writes the same store.
#pragma once

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <random>
#include <string>
#include <unordered_set>
#include <vector>

namespace velk::bench {

class ScaleCorpus {
 public:
  static constexpr size_t kVocabulary = 40000;

  ScaleCorpus() : rng_(20261215) {
    make_words();
    double sum = 0.0;
    for (size_t rank = 1; rank <= words_.size(); ++rank) cdf_.push_back(sum += 1.0 / static_cast<double>(rank));
    for (double& c : cdf_) c /= sum;
  }

  // The next note: a coding frame around 8 to 16 vocabulary words. Its
  // words are kept (as ranks) so queries can be drawn from stored notes.
  std::string note() {
    static const char* kFrames[][2] = {
        {"Fixed", "by changing"},       {"Decided to use", "instead of"}, {"Bug in", "caused by"},
        {"Refactored", "to avoid"},     {"Test for", "fails when"},       {"Config of", "needs"},
        {"Build breaks on", "after"},   {"Review note:", "should handle"}};
    const auto& frame = kFrames[rng_() % std::size(kFrames)];
    const size_t n = 8 + rng_() % 9;
    std::vector<uint16_t> ranks;
    for (size_t i = 0; i < n; ++i) ranks.push_back(zipf());
    std::string text = frame[0];
    for (size_t i = 0; i < n; ++i) text += std::string(" ") + (i == n / 2 ? frame[1] + std::string(" ") : "") + words_[ranks[i]];
    notes_.push_back(std::move(ranks));
    return text + ".";
  }

  // Three words of one stored note and one word drawn from the whole vocabulary.
  std::string query() {
    const std::vector<uint16_t>& from = notes_[rng_() % notes_.size()];
    std::string q;
    for (int i = 0; i < 3; ++i) q += words_[from[rng_() % from.size()]] + " ";
    return q + words_[zipf()];
  }

  const std::string& tag() { return kTags[rng_() % std::size(kTags)]; }

 private:
  inline static const std::string kTags[] = {"bug", "decision", "build", "test", "review", "config", "api", "perf"};

  // Pronounceable words of one to four syllables, each once, in the order
  // made: that order is their Zipf rank.
  void make_words() {
    static const char* kOnsets[] = {"b", "c", "d", "f", "g", "h", "j", "k", "l", "m", "n", "p", "r", "s", "t",
                                    "v", "w", "br", "cl", "dr", "fl", "gr", "pl", "pr", "sh", "st", "th", "tr"};
    static const char* kVowels[] = {"a", "e", "i", "o", "u", "ai", "ea", "ee", "io", "ou"};
    static const char* kCodas[] = {"", "", "", "n", "r", "s", "t", "l", "nd", "st", "ck", "ng"};
    std::mt19937 rng(7);
    std::unordered_set<std::string> seen;
    while (words_.size() < kVocabulary) {
      std::string w;
      const int syllables = 1 + static_cast<int>(rng() % 4);
      for (int s = 0; s < syllables; ++s)
        w += std::string(kOnsets[rng() % std::size(kOnsets)]) + kVowels[rng() % std::size(kVowels)] +
             kCodas[rng() % std::size(kCodas)];
      if (seen.insert(w).second) words_.push_back(std::move(w));
    }
  }

  uint16_t zipf() {
    const double u = std::uniform_real_distribution<double>(0.0, 1.0)(rng_);
    return static_cast<uint16_t>(std::min<size_t>(std::lower_bound(cdf_.begin(), cdf_.end(), u) - cdf_.begin(),
                                                  words_.size() - 1));
  }

  std::mt19937_64 rng_;
  std::vector<std::string> words_;
  std::vector<double> cdf_;
  std::vector<std::vector<uint16_t>> notes_;
};

}  // namespace velk::bench
