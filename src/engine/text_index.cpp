#include "engine/text_index.h"

#include <algorithm>
#include <cmath>
#include <cstdlib>

namespace velk {
namespace {

constexpr float kK1 = 1.2f;
constexpr float kB = 0.75f;

uint16_t clamp16(size_t n) { return static_cast<uint16_t>(std::min<size_t>(n, 65535)); }

}  // namespace

DocTerms count_terms(const std::vector<AnalyzedWord>& words) {
  DocTerms doc;
  doc.length = clamp16(words.size());
  std::unordered_map<uint64_t, size_t> counts;
  for (const AnalyzedWord& w : words) ++counts[term_hash(w.term)];
  doc.terms.reserve(counts.size());
  for (const auto& [hash, n] : counts) doc.terms.push_back({hash, clamp16(n)});
  std::sort(doc.terms.begin(), doc.terms.end(),
            [](const TermCount& a, const TermCount& b) { return a.hash < b.hash; });
  if (doc.terms.size() > 65535) doc.terms.resize(65535);  // the stored count is 16 bits
  return doc;
}

void TextIndex::add(uint32_t doc, const DocTerms& terms) {
  doc_length_.push_back(terms.length);
  total_length_ += terms.length;
  for (const TermCount& t : terms.terms) postings_[t.hash].push_back({doc, t.count});
}

uint32_t TextIndex::document_frequency(uint64_t term) const {
  auto it = postings_.find(term);
  return it == postings_.end() ? 0 : static_cast<uint32_t>(it->second.size());
}

bool TextIndex::contains(uint64_t term, uint32_t doc) const {
  auto it = postings_.find(term);
  if (it == postings_.end()) return false;
  auto p = std::lower_bound(it->second.begin(), it->second.end(), doc,
                            [](const Posting& a, uint32_t d) { return a.doc < d; });
  return p != it->second.end() && p->doc == doc;
}

void TextIndex::score(const std::vector<uint64_t>& terms, uint32_t limit, std::vector<float>& scores,
                      std::vector<uint32_t>& touched) const {
  if (doc_length_.empty()) return;
  const float n = static_cast<float>(doc_length_.size());
  const float avg_length = std::max(1.0f, static_cast<float>(total_length_) / n);
  const char* kb = getenv("VELK_TUNE_B");
  const float kB = kb ? static_cast<float>(atof(kb)) : 0.75f;
  const char* kk = getenv("VELK_TUNE_K1");
  const float kK1 = kk ? static_cast<float>(atof(kk)) : 1.2f;
  for (uint64_t term : terms) {
    auto it = postings_.find(term);
    if (it == postings_.end()) continue;
    const std::vector<Posting>& list = it->second;
    float df = static_cast<float>(list.size());
    float idf = std::log(1.0f + (n - df + 0.5f) / (df + 0.5f));
    for (const Posting& p : list) {
      if (p.doc >= limit) break;
      float tf = p.count;
      float norm = kK1 * (1.0f - kB + kB * doc_length_[p.doc] / avg_length);
      float s = idf * tf * (kK1 + 1.0f) / (tf + norm);
      if (scores[p.doc] == 0.0f) touched.push_back(p.doc);
      scores[p.doc] += s;
    }
  }
}

}  // namespace velk
