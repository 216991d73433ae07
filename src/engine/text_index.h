// The lexical index of one tenant: in-memory posting lists scored with BM25.
// Documents are numbered 0, 1, 2... in write order; a document's terms never
// change, so the index only grows. Deleted documents stay in the lists and
// are filtered by the caller.
#pragma once

#include <cstdint>
#include <unordered_map>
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

DocTerms count_terms(const std::vector<AnalyzedWord>& words);

class TextIndex {
 public:
  // Adds the next document; `doc` must equal size().
  void add(uint32_t doc, const DocTerms& terms);
  uint32_t size() const { return static_cast<uint32_t>(doc_length_.size()); }

  // Adds the BM25 score of every document below `limit` that holds one of
  // the terms into scores[doc] (scores must have at least `limit` entries,
  // zero where untouched) and lists each such document once in `touched`.
  void score(const std::vector<uint64_t>& terms, uint32_t limit, std::vector<float>& scores,
             std::vector<uint32_t>& touched) const;

  // How many documents hold the term.
  uint32_t document_frequency(uint64_t term) const;
  bool contains(uint64_t term, uint32_t doc) const;

 private:
  struct Posting {
    uint32_t doc;
    uint16_t count;
  };
  std::unordered_map<uint64_t, std::vector<Posting>> postings_;
  std::vector<uint16_t> doc_length_;
  uint64_t total_length_ = 0;
};

}  // namespace velk
