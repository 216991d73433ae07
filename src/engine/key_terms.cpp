/*
 * Picks a group's most telling words: add counts how many payloads hold each term, best weighs
 * that count by the term's rarity in the index and ranks, and key_terms runs both over a list.
 */
#include "engine/key_terms.h"

#include <algorithm>
#include <cmath>
#include <unordered_map>
#include <unordered_set>

#include "engine/payload_text.h"
#include "engine/text_analyzer.h"

namespace velk {
namespace {

constexpr size_t kMinWordLength = 3;

// Kept: three bytes or more, not only digits, dots, commas and hyphens, so "2024" and "1.5" go but
// "mp3" stays.
bool telling(const std::string& word) {
  return word.size() >= kMinWordLength && word.find_first_not_of("0123456789.,-") != std::string::npos;
}

}  // namespace

void KeyTermCounter::add(const std::string& payload) {
  std::unordered_set<uint64_t> seen;
  for (const AnalyzedWord& w : analyze(searchable_text(payload, {}))) {
    if (!telling(w.word)) continue;
    uint64_t term = term_hash(w.term);
    if (!seen.insert(term).second) continue;
    // first_seen is the size before this insert, numbering terms in order of first sight; later
    // sightings keep the first word.
    auto it = tally_.try_emplace(term, Tally{w.word, tally_.size(), 0}).first;
    ++it->second.records;
  }
}

std::vector<std::string> KeyTermCounter::best(const TextIndex& index, size_t count) const {
  const double documents = std::max<double>(1.0, index.size());
  std::vector<std::pair<double, const Tally*>> ranked;
  ranked.reserve(tally_.size());
  for (const auto& [term, t] : tally_) {
    // Index of 100 documents, term in 10: log(11) ≈ 2.40, so 3 records score 7.19.
    double rarity = std::log(1.0 + documents / std::max<double>(1.0, index.document_frequency(term)));
    ranked.emplace_back(t.records * rarity, &t);
  }
  // first_seen is unique, so equal scores still sort one way whatever the map's iteration order.
  std::sort(ranked.begin(), ranked.end(), [](const auto& a, const auto& b) {
    return a.first > b.first || (a.first == b.first && a.second->first_seen < b.second->first_seen);
  });
  std::vector<std::string> out;
  for (size_t i = 0; i < ranked.size() && out.size() < count; ++i) out.push_back(ranked[i].second->word);
  return out;
}

std::vector<std::string> key_terms(const std::vector<std::string>& payloads, const TextIndex& index,
                                   size_t count) {
  KeyTermCounter counter;
  for (const std::string& payload : payloads) counter.add(payload);
  return counter.best(index, count);
}

}  // namespace velk
