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

bool telling(const std::string& word) {
  return word.size() >= kMinWordLength && word.find_first_not_of("0123456789.,-") != std::string::npos;
}

struct TermTally {
  std::string word;
  size_t first_seen = 0;
  uint32_t records = 0;
};

}  // namespace

std::vector<std::string> key_terms(const std::vector<std::string>& payloads, const TextIndex& index,
                                   size_t count) {
  std::unordered_map<uint64_t, TermTally> tally;
  for (const std::string& payload : payloads) {
    std::unordered_set<uint64_t> seen;
    for (const AnalyzedWord& w : analyze(searchable_text(payload, {}))) {
      if (!telling(w.word)) continue;
      uint64_t term = term_hash(w.term);
      if (!seen.insert(term).second) continue;
      auto it = tally.try_emplace(term, TermTally{w.word, tally.size(), 0}).first;
      ++it->second.records;
    }
  }
  const double documents = std::max<double>(1.0, index.size());
  std::vector<std::pair<double, const TermTally*>> ranked;
  ranked.reserve(tally.size());
  for (const auto& [term, t] : tally) {
    double rarity = std::log(1.0 + documents / std::max<double>(1.0, index.document_frequency(term)));
    ranked.emplace_back(t.records * rarity, &t);
  }
  std::sort(ranked.begin(), ranked.end(), [](const auto& a, const auto& b) {
    return a.first > b.first || (a.first == b.first && a.second->first_seen < b.second->first_seen);
  });
  std::vector<std::string> out;
  for (size_t i = 0; i < ranked.size() && out.size() < count; ++i) out.push_back(ranked[i].second->word);
  return out;
}

}  // namespace velk
