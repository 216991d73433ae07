#include "engine/text_index.h"

#include <algorithm>
#include <cmath>
#include <cstring>

#include "engine/vocabulary.h"

namespace velk {
namespace {

constexpr float kK1 = 1.2f;
constexpr float kB = 0.5f;  // dialogue turns are short; full length normalisation overrates them

uint16_t clamp16(size_t n) { return static_cast<uint16_t>(std::min<size_t>(n, 65535)); }

uint64_t table_key(uint64_t term) { return term == 0 ? 1 : term; }

}  // namespace

// A bijective mix, so a speaker term never equals its name's own term.
uint64_t speaker_term(uint64_t term) { return (term ^ 0x9e3779b97f4a7c15ULL) * 0xff51afd7ed558ccdULL; }

uint64_t spoken_turn_term() {
  static const uint64_t term = term_hash("\x1fspoken turn");
  return term;
}

DocTerms count_terms(const std::vector<AnalyzedWord>& words) {
  DocTerms doc;
  doc.length = clamp16(words.size());
  std::vector<uint64_t> hashes;
  hashes.reserve(words.size());
  for (const AnalyzedWord& w : words) {
    hashes.push_back(term_hash(w.term));
    if (w.speaker) hashes.push_back(speaker_term(hashes.back()));
  }
  if (!words.empty() && words.front().speaker) hashes.push_back(spoken_turn_term());
  for (const ConceptHit& hit : find_concepts(words)) {
    hashes.insert(hashes.end(), hit.named.begin(), hit.named.end());
    hashes.insert(hashes.end(), hit.broader.begin(), hit.broader.end());
  }
  std::sort(hashes.begin(), hashes.end());
  for (size_t i = 0; i < hashes.size();) {
    size_t j = i;
    while (j < hashes.size() && hashes[j] == hashes[i]) ++j;
    doc.terms.push_back({hashes[i], clamp16(j - i)});
    i = j;
  }
  if (doc.terms.size() > 65535) doc.terms.resize(65535);  // the stored count is 16 bits
  return doc;
}

const std::vector<TextIndex::Posting>* TextIndex::find(uint64_t term) const {
  if (keys_.empty()) return nullptr;
  uint64_t key = table_key(term);
  size_t mask = keys_.size() - 1;
  for (size_t i = key & mask;; i = (i + 1) & mask) {
    if (keys_[i] == key) return &lists_[slots_[i]];
    if (keys_[i] == 0) return nullptr;
  }
}

std::vector<TextIndex::Posting>& TextIndex::list_for(uint64_t term) {
  if ((lists_.size() + 1) * 2 > keys_.size()) grow();
  uint64_t key = table_key(term);
  size_t mask = keys_.size() - 1;
  for (size_t i = key & mask;; i = (i + 1) & mask) {
    if (keys_[i] == key) return lists_[slots_[i]];
    if (keys_[i] == 0) {
      keys_[i] = key;
      slots_[i] = static_cast<uint32_t>(lists_.size());
      return lists_.emplace_back();
    }
  }
}

void TextIndex::grow() {
  std::vector<uint64_t> keys(std::max<size_t>(1024, keys_.size() * 2), 0);
  std::vector<uint32_t> slots(keys.size(), 0);
  size_t mask = keys.size() - 1;
  for (size_t j = 0; j < keys_.size(); ++j) {
    if (keys_[j] == 0) continue;
    size_t i = keys_[j] & mask;
    while (keys[i] != 0) i = (i + 1) & mask;
    keys[i] = keys_[j];
    slots[i] = slots_[j];
  }
  keys_.swap(keys);
  slots_.swap(slots);
}

void TextIndex::add(uint32_t doc, const DocTerms& terms) {
  doc_length_.push_back(terms.length);
  total_length_ += terms.length;
  for (const TermCount& t : terms.terms) list_for(t.hash).push_back({doc, t.count});
}

void TextIndex::add_packed(uint32_t doc, uint16_t length, const char* packed, size_t n) {
  doc_length_.push_back(length);
  total_length_ += length;
  for (size_t i = 0; i < n; ++i, packed += 10) {
    uint64_t hash;
    uint16_t count;
    std::memcpy(&hash, packed, 8);
    std::memcpy(&count, packed + 8, 2);
    list_for(hash).push_back({doc, count});
  }
}

uint32_t TextIndex::document_frequency(uint64_t term) const {
  const std::vector<Posting>* list = find(term);
  return list ? static_cast<uint32_t>(list->size()) : 0;
}

bool TextIndex::contains(uint64_t term, uint32_t doc) const {
  const std::vector<Posting>* list = find(term);
  if (!list) return false;
  auto p = std::lower_bound(list->begin(), list->end(), doc,
                            [](const Posting& a, uint32_t d) { return a.doc < d; });
  return p != list->end() && p->doc == doc;
}

float TextIndex::idf_of(float df) const {
  const float n = static_cast<float>(doc_length_.size());
  return std::log(1.0f + (n - df + 0.5f) / (df + 0.5f));
}

float TextIndex::idf(uint64_t term) const {
  return idf_of(static_cast<float>(std::max<uint32_t>(1, document_frequency(term))));
}

void TextIndex::score(const std::vector<std::pair<uint64_t, float>>& terms, uint32_t limit,
                      std::vector<float>& scores, std::vector<uint32_t>& touched) const {
  if (doc_length_.empty()) return;
  const float n = static_cast<float>(doc_length_.size());
  const float avg_length = std::max(1.0f, static_cast<float>(total_length_) / n);
  for (const auto& [term, weight] : terms) {
    const std::vector<Posting>* found = find(term);
    if (!found) continue;
    const std::vector<Posting>& list = *found;
    float term_idf = weight * idf_of(static_cast<float>(list.size()));
    for (const Posting& p : list) {
      if (p.doc >= limit) break;
      float tf = p.count;
      float norm = kK1 * (1.0f - kB + kB * doc_length_[p.doc] / avg_length);
      float s = term_idf * tf * (kK1 + 1.0f) / (tf + norm);
      if (scores[p.doc] == 0.0f) touched.push_back(p.doc);
      scores[p.doc] += s;
    }
  }
}

}  // namespace velk
