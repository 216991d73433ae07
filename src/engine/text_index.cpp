#include "engine/text_index.h"

#include <algorithm>
#include <cmath>
#include <cstring>

#include "engine/addressed_turns.h"
#include "engine/answer_kinds.h"
#include "engine/payload_text.h"
#include "engine/vocabulary.h"

namespace velk {
namespace {

constexpr float kK1 = 1.2f;
constexpr float kB = 0.5f;  // dialogue turns are short; full length normalisation overrates them

uint16_t clamp16(size_t n) { return static_cast<uint16_t>(std::min<size_t>(n, 65535)); }

uint64_t table_key(uint64_t term) { return term == 0 ? 1 : term; }

// Pruning compares bounds added in another order than the scores: this
// much slack keeps rounding from dropping a document that ties.
constexpr double kBoundMargin = 1.0 + 1e-5;

constexpr size_t kReleasedRun = size_t{64} << 10;

// Old slots moved at each term added: the old table is empty long before
// the new one fills (it takes half as many terms again as it held slots).
constexpr size_t kTermsMovedPerList = 64;

}  // namespace

// A bijective mix, so a speaker term never equals its name's own term.
uint64_t speaker_term(uint64_t term) { return (term ^ 0x9e3779b97f4a7c15ULL) * 0xff51afd7ed558ccdULL; }

uint64_t spoken_turn_term() {
  static const uint64_t term = term_hash("\x1fspoken turn");
  return term;
}

uint64_t asked_turn_term() {
  static const uint64_t term = term_hash("\x1f" "asked turn");
  return term;
}

uint64_t addressed_turn_term() {
  static const uint64_t term = term_hash("\x1f" "addressed turn");
  return term;
}

void mark_spoken_turn(DocTerms& doc, std::string_view payload) {
  std::vector<uint64_t> marks;
  if (ends_in_question(payload)) marks.push_back(asked_turn_term());
  const std::string headline = payload_headline(payload);
  const std::string_view said = std::string_view(headline).substr(speaker_prefix_length(headline));
  if (addresses_listener(said)) marks.push_back(addressed_turn_term());
  for (uint64_t kind : answer_kind_terms(said)) marks.push_back(kind);
  for (uint64_t term : marks)
    if (doc.terms.size() < 65535) doc.terms.push_back({term, 1});
}

DocTerms count_terms(const std::vector<AnalyzedWord>& words, const std::vector<std::string>& identifiers) {
  DocTerms doc;
  doc.length = clamp16(words.size());
  std::vector<uint64_t> hashes;
  hashes.reserve(words.size() + identifiers.size());
  for (const std::string& term : identifiers) hashes.push_back(term_hash(term));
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

size_t TextIndex::TermTable::position(uint64_t key) const {
  const size_t mask = keys.size() - 1;
  for (size_t i = key & mask;; i = (i + 1) & mask)
    if (keys[i] == key || keys[i] == 0) return i;
}

uint32_t TextIndex::TermTable::find(uint64_t key) const {
  if (keys.empty()) return kNoList;
  const size_t i = position(key);
  return keys[i] == key ? lists[i] : kNoList;
}

uint32_t TextIndex::find(uint64_t term) const {
  const uint64_t key = table_key(term);
  const uint32_t l = terms_.find(key);
  return l != kNoList ? l : old_terms_.find(key);
}

uint32_t TextIndex::list_for(uint64_t term) {
  const uint32_t found = find(term);
  if (found != kNoList) return found;
  move_terms(kTermsMovedPerList);
  if ((lists_.size() + 1) * 2 > terms_.keys.size()) grow();
  const uint64_t key = table_key(term);
  const size_t i = terms_.position(key);
  const uint32_t l = static_cast<uint32_t>(lists_.size());
  terms_.keys[i] = key;
  terms_.lists[i] = l;
  lists_.grow_to(l + size_t{1});
  bounds_.emplace_back();
  return l;
}

void TextIndex::own_room(PostingList& list) {
  // The first growth copies a list out of the loaded block, which then need
  // not hold its run; a short run stays, since handing pages back costs a
  // flush of every core's address cache.
  const Posting* run = list.borrowed() ? list.begin() : nullptr;
  const size_t run_bytes = list.size() * sizeof(Posting);
  list.make_room();
  if (run && run_bytes >= kReleasedRun) loaded_.release(run, run_bytes);
}

void TextIndex::make_room(uint64_t term) {
  if (uint32_t l = find(term); l != kNoList) own_room(lists_[l]);
}

void TextIndex::append(uint64_t term, uint32_t doc, uint16_t count, uint16_t length) {
  uint32_t l = list_for(term);
  PostingList& list = lists_[l];
  own_room(list);
  list.push_back({doc, count});
  ListBound& b = bounds_[l];
  b.max_count = std::max(b.max_count, count);
  b.min_length = std::min(b.min_length, length);
}

void TextIndex::grow() {
  move_terms(old_terms_.keys.size());
  const size_t slots = std::max<size_t>(1024, terms_.keys.size() * 2);
  old_terms_ = std::move(terms_);
  terms_ = {ZeroedArray<uint64_t>(slots), ZeroedArray<uint32_t>(slots)};
  moved_ = 0;
}

void TextIndex::move_terms(size_t count) {
  if (old_terms_.keys.empty()) return;
  for (const size_t end = std::min(old_terms_.keys.size(), moved_ + count); moved_ < end; ++moved_) {
    const uint64_t key = old_terms_.keys[moved_];
    if (key == 0) continue;
    // A term is only ever added to the new table when neither holds it.
    const size_t i = terms_.position(key);
    terms_.keys[i] = key;
    terms_.lists[i] = old_terms_.lists[moved_];
  }
  if (moved_ == old_terms_.keys.size()) {
    old_terms_ = TermTable();
    moved_ = 0;
  }
}

void TextIndex::add(uint32_t doc, const DocTerms& terms) {
  doc_length_.push_back(terms.length);
  total_length_ += terms.length;
  for (const TermCount& t : terms.terms) append(t.hash, doc, t.count, terms.length);
}

void TextIndex::add_packed(uint32_t doc, uint16_t length, const char* packed, size_t n) {
  doc_length_.push_back(length);
  total_length_ += length;
  for (size_t i = 0; i < n; ++i, packed += 10) {
    uint64_t hash;
    uint16_t count;
    std::memcpy(&hash, packed, 8);
    std::memcpy(&count, packed + 8, 2);
    append(hash, doc, count, length);
  }
}

uint32_t TextIndex::document_frequency(uint64_t term) const {
  uint32_t l = find(term);
  return l == kNoList ? 0 : static_cast<uint32_t>(lists_[l].size());
}

bool TextIndex::contains(uint64_t term, uint32_t doc) const { return holds(postings(term), doc); }

const PostingList* TextIndex::postings(uint64_t term) const {
  uint32_t l = find(term);
  return l == kNoList ? nullptr : &lists_[l];
}

bool TextIndex::holds(const PostingList* postings, uint32_t doc) {
  return postings && find_posting(*postings, 0, doc) != nullptr;
}

float TextIndex::idf_of(float df) const {
  const float n = static_cast<float>(doc_length_.size());
  return std::log(1.0f + (n - df + 0.5f) / (df + 0.5f));
}

float TextIndex::idf(uint64_t term) const {
  return idf_of(static_cast<float>(std::max<uint32_t>(1, document_frequency(term))));
}

TextIndex::Bm25 TextIndex::bm25() const {
  const float n = static_cast<float>(doc_length_.size());
  return {std::max(1.0f, static_cast<float>(total_length_) / n)};
}

float TextIndex::Bm25::norm(uint16_t length) const { return kK1 * (1.0f - kB + kB * length / avg_length); }

float TextIndex::Bm25::part(float idf_weight, float count, float norm) {
  return idf_weight * count * (kK1 + 1.0f) / (count + norm);
}

float TextIndex::Bm25::term_part(float idf_weight, float count, uint16_t length) const {
  return part(idf_weight, count, norm(length));
}

void TextIndex::score(const WeightedTerms& terms, uint32_t limit, std::vector<float>& scores,
                      std::vector<uint32_t>& touched) const {
  if (doc_length_.empty()) return;
  const Bm25 f = bm25();
  for (const auto& [term, weight] : terms) {
    uint32_t l = find(term);
    if (l == kNoList) continue;
    const PostingList& list = lists_[l];
    float term_idf = weight * idf_of(static_cast<float>(list.size()));
    for (const Posting& p : list) {
      if (p.doc >= limit) break;
      float s = f.term_part(term_idf, p.count, doc_length_[p.doc]);
      if (scores[p.doc] == 0.0f) touched.push_back(p.doc);
      scores[p.doc] += s;
    }
  }
}

float TextIndex::score_of(const WeightedTerms& terms, uint32_t doc) const {
  if (doc >= doc_length_.size()) return 0.0f;
  const Bm25 f = bm25();
  float score = 0.0f;
  for (const auto& [term, weight] : terms) {
    uint32_t l = find(term);
    if (l == kNoList) continue;
    const Posting* p = find_posting(lists_[l], 0, doc);
    if (p) score += f.term_part(weight * idf_of(static_cast<float>(lists_[l].size())), p->count, doc_length_[doc]);
  }
  return score;
}

const Posting* TextIndex::find_posting(const PostingList& list, size_t from, uint32_t doc) {
  auto p = std::lower_bound(list.begin() + static_cast<ptrdiff_t>(from), list.end(), doc,
                            [](const Posting& a, uint32_t d) { return a.doc < d; });
  return p != list.end() && p->doc == doc ? &*p : nullptr;
}

// MaxScore. Lists are ordered by their bound, smallest first; below[i] is
// what lists 0..i-1 can add together. Once the k-th best score exceeds
// below[i], a document held only by those lists cannot enter the top: they
// are no longer walked ("non-essential"), only looked up for documents
// that the others bring, and only while the document can still enter.
// Documents come in increasing order, so a newcomer wins a tie with the
// k-th best (the newer document ranks first), and pruning needs a bound
// strictly below it.
ScoredDocs TextIndex::best(const WeightedTerms& terms, uint32_t limit, size_t k,
                           const std::function<bool(uint32_t)>& keep) const {
  ScoredDocs top;
  if (doc_length_.empty() || k == 0) return top;
  const Bm25 f = bm25();
  constexpr uint32_t kDone = UINT32_MAX;
  // The postings of one term below `limit`; `doc` is the next one's, or
  // kDone, so that finding the next document reads no posting.
  struct Cursor {
    const Posting* at;
    const Posting* end;
    uint32_t doc;
    uint32_t term;  // index into terms
    float idf_weight;
    float bound;
    void settle() { doc = at < end ? at->doc : kDone; }
  };
  std::vector<Cursor> cursors;
  for (uint32_t i = 0; i < terms.size(); ++i) {
    uint32_t l = find(terms[i].first);
    if (l == kNoList) continue;
    const PostingList& list = lists_[l];
    float w = terms[i].second * idf_of(static_cast<float>(list.size()));
    Cursor c{list.begin(), gallop(list.begin(), list.end(), limit), kDone, i, w,
             f.term_part(w, bounds_[l].max_count, bounds_[l].min_length)};
    c.settle();
    cursors.push_back(c);
  }
  std::sort(cursors.begin(), cursors.end(), [](const Cursor& a, const Cursor& b) { return a.bound < b.bound; });
  std::vector<double> below(cursors.size() + 1, 0.0);
  for (size_t i = 0; i < cursors.size(); ++i) below[i + 1] = below[i] + cursors[i].bound;

  // A heap whose front is the worst document kept.
  auto better = [](const auto& a, const auto& b) {
    return a.first > b.first || (a.first == b.first && a.second > b.second);
  };
  // What a document must reach to enter: nothing until the top is full.
  double threshold = -HUGE_VAL;
  auto cannot_enter = [&](double upper) { return upper * kBoundMargin < threshold; };
  size_t first_essential = 0;
  std::vector<float> part(terms.size(), 0.0f);
  std::vector<uint64_t> held((terms.size() + 63) / 64, 0);  // terms the document holds, as bits
  auto hold = [&](const Cursor& c, uint16_t count, float norm) {
    part[c.term] = f.part(c.idf_weight, count, norm);
    held[c.term / 64] |= uint64_t{1} << (c.term % 64);
    return part[c.term];
  };
  auto next_doc = [&] {
    uint32_t doc = kDone;
    for (size_t i = first_essential; i < cursors.size(); ++i) doc = std::min(doc, cursors[i].doc);
    return doc;
  };
  // The walk finds the next document while it takes the postings of this
  // one, and looks again only when lists stop being essential.
  for (uint32_t doc = next_doc(), next; doc != kDone; doc = next) {
    const float norm = f.norm(doc_length_[doc]);
    double known = 0.0;
    next = kDone;
    for (size_t i = first_essential; i < cursors.size(); ++i) {
      Cursor& c = cursors[i];
      if (c.doc == doc) {
        known += hold(c, c.at->count, norm);
        ++c.at;
        c.settle();
      }
      next = std::min(next, c.doc);
    }
    bool pruned = cannot_enter(known + below[first_essential]) || !keep(doc);
    for (size_t i = first_essential; i-- > 0 && !pruned;) {
      Cursor& c = cursors[i];
      c.at = gallop(c.at, c.end, doc);
      c.settle();
      if (c.doc == doc) known += hold(c, c.at->count, norm);
      pruned = cannot_enter(known + below[i]);
    }
    // The score adds the terms' parts in the query's order, as score() does.
    float score = 0.0f;
    for (size_t w = 0; w < held.size(); ++w)
      for (uint64_t bits = std::exchange(held[w], 0); bits != 0; bits &= bits - 1)
        score += part[w * 64 + static_cast<size_t>(__builtin_ctzll(bits))];
    if (pruned || score < threshold) continue;
    top.emplace_back(score, doc);
    std::push_heap(top.begin(), top.end(), better);
    if (top.size() > k) {
      std::pop_heap(top.begin(), top.end(), better);
      top.pop_back();
    }
    if (top.size() == k) {
      threshold = top.front().first;
      const size_t essential = first_essential;
      while (first_essential < cursors.size() && below[first_essential + 1] * kBoundMargin < threshold)
        ++first_essential;
      if (first_essential != essential) next = next_doc();
    }
  }
  std::sort(top.begin(), top.end(), better);
  return top;
}

// The first posting in [from, end) whose document is not below `doc`:
// galloping, since the documents asked for are mostly near.
const Posting* TextIndex::gallop(const Posting* from, const Posting* end, uint32_t doc) {
  size_t step = 1;
  const Posting* hi = from;
  while (hi < end && hi->doc < doc) {
    from = hi + 1;
    hi = static_cast<size_t>(end - hi) > step ? hi + step : end;
    step *= 2;
  }
  return std::lower_bound(from, hi, doc, [](const Posting& a, uint32_t d) { return a.doc < d; });
}

}  // namespace velk
