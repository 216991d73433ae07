// The lexical index of one tenant: in-memory posting lists scored with BM25.
// Documents are numbered 0, 1, 2... in write order; a document's terms never
// change, so the index only grows. Deleted documents stay in the lists and
// are filtered by the caller.
#pragma once

#include <cstdint>
#include <vector>

#include "engine/text_analyzer.h"

namespace velk {

struct TermCount {
  uint64_t hash;
  uint16_t count;
};

// What the index keeps of one document: its length in words and the count of
// each distinct term.
struct DocTerms {
  uint16_t length = 0;
  std::vector<TermCount> terms;
};

// Counts the words' terms; a word of a leading speaker's name also counts
// as its speaker term, so that a query can favour what a person said over
// what was said to them (and the text holds spoken_turn_term()), and every concept of the vocabulary that the words
// name or imply counts as a term of its own. The length is the count of
// words.
DocTerms count_terms(const std::vector<AnalyzedWord>& words);

// The term that stands for "said by" a speaker with this name term.
uint64_t speaker_term(uint64_t term);

// The term every text that opens with a speaker's name holds: a turn of a
// conversation.
uint64_t spoken_turn_term();

class TextIndex {
 public:
  // Adds the next document; `doc` must equal size().
  void add(uint32_t doc, const DocTerms& terms);
  // The same from the feature log's packed form: `n` entries of an 8-byte
  // term hash and a 2-byte count, unaligned.
  void add_packed(uint32_t doc, uint16_t length, const char* packed, size_t n);
  uint32_t size() const { return static_cast<uint32_t>(doc_length_.size()); }
  // The document's length in words (0: nothing to search in it).
  uint16_t length(uint32_t doc) const { return doc_length_[doc]; }

  // Adds the BM25 score of every document below `limit` that holds one of
  // the terms, times the term's weight, into scores[doc] (scores must have
  // at least `limit` entries, zero where untouched) and lists each such
  // document once in `touched`.
  void score(const std::vector<std::pair<uint64_t, float>>& terms, uint32_t limit, std::vector<float>& scores,
             std::vector<uint32_t>& touched) const;

  // How many documents hold the term.
  uint32_t document_frequency(uint64_t term) const;
  // The term's inverse document frequency in BM25; a term that no document
  // holds counts as held by one, the rarest a term can be.
  float idf(uint64_t term) const;
  bool contains(uint64_t term, uint32_t doc) const;

 private:
  struct Posting {
    uint32_t doc;
    uint16_t count;
  };
  // Open addressing from term hash to its posting list: far fewer cache
  // misses than a node-based map when a store's open adds millions.
  const std::vector<Posting>* find(uint64_t term) const;
  std::vector<Posting>& list_for(uint64_t term);
  void grow();
  float idf_of(float df) const;

  std::vector<uint64_t> keys_;   // 0: empty slot
  std::vector<uint32_t> slots_;  // index into lists_
  std::vector<std::vector<Posting>> lists_;
  std::vector<uint16_t> doc_length_;
  uint64_t total_length_ = 0;
};

}  // namespace velk
