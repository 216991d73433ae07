// The lexical index of one tenant: in-memory posting lists scored with BM25.
// Documents are numbered 0, 1, 2... in write order; a document's terms never
// change, so the index only grows. Deleted documents stay in the lists and
// are filtered by the caller.
//
// best() finds the top documents without scoring every posting (MaxScore):
// each list knows the largest count and the shortest document it holds, so
// a bound on what the term can add to any document's score; lists whose
// bounds together cannot lift a document into the top are only looked up
// for documents the other lists bring. Its result equals exhaustive scoring
// by score(), scores and order alike.
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <utility>
#include <vector>

#include "engine/block_array.h"
#include "engine/grow_array.h"
#include "engine/large_buffer.h"
#include "engine/posting_list.h"
#include "engine/snapshot_io.h"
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
// name or imply counts as a term of its own, as does each of the text's
// identifier terms (identifier_terms()). The length is the count of words.
DocTerms count_terms(const std::vector<AnalyzedWord>& words, const std::vector<std::string>& identifiers = {});

// The term that stands for "said by" a speaker with this name term.
uint64_t speaker_term(uint64_t term);

// The term every text that opens with a speaker's name holds: a turn of a
// conversation.
uint64_t spoken_turn_term();

// The term a spoken turn that asks a question holds besides: it names what
// the turns after it answer, and tells little itself.
uint64_t asked_turn_term();

// The term a spoken turn that talks to its listener ("you", "your") holds
// besides (addressed_turns.h).
uint64_t addressed_turn_term();

// Marks a spoken turn (its payload as stored): asked_turn_term() when it
// asks a question, addressed_turn_term() when it talks to its listener,
// and the kinds of answer it holds (answer_kind_term()).
void mark_spoken_turn(DocTerms& doc, std::string_view payload);

// Query terms with their weights.
using WeightedTerms = std::vector<std::pair<uint64_t, float>>;
// (score, document) pairs.
using ScoredDocs = std::vector<std::pair<float, uint32_t>>;

class TextIndex {
 public:
  // Adds the next document; `doc` must equal size().
  void add(uint32_t doc, const DocTerms& terms);
  // The same from the feature log's packed form: `n` entries of an 8-byte
  // term hash and a 2-byte count, unaligned.
  void add_packed(uint32_t doc, uint16_t length, const char* packed, size_t n);
  uint32_t size() const { return static_cast<uint32_t>(doc_length_.size()); }
  // Makes room for one more posting in the term's list, if it has one, so
  // that the add naming it copies no long list (a list still borrowed from
  // the loaded block is copied out now).
  void make_room(uint64_t term);
  // The document's length in words (0: nothing to search in it).
  uint16_t length(uint32_t doc) const { return doc_length_[doc]; }

  // Adds the BM25 score of every document below `limit` that holds one of
  // the terms, times the term's weight, into scores[doc] (scores must have
  // at least `limit` entries, zero where untouched) and lists each such
  // document once in `touched`.
  void score(const WeightedTerms& terms, uint32_t limit, std::vector<float>& scores,
             std::vector<uint32_t>& touched) const;

  // The `k` best-scoring documents below `limit` that `keep` accepts, best
  // first (ties: the newer document), with the scores score() would give.
  ScoredDocs best(const WeightedTerms& terms, uint32_t limit, size_t k,
                  const std::function<bool(uint32_t)>& keep) const;
  // One document's score, as score() would give it.
  float score_of(const WeightedTerms& terms, uint32_t doc) const;

  // How many documents hold the term.
  uint32_t document_frequency(uint64_t term) const;
  // The term's inverse document frequency in BM25; a term that no document
  // holds counts as held by one, the rarest a term can be.
  float idf(uint64_t term) const;
  bool contains(uint64_t term, uint32_t doc) const;
  // The term's postings (nullptr: no document holds it), found once for
  // asking of many documents whether they hold the term (holds()).
  const PostingList* postings(uint64_t term) const;
  static bool holds(const PostingList* postings, uint32_t doc);
  // The first posting in [from, end) whose document is not below `doc`.
  static const Posting* gallop(const Posting* from, const Posting* end, uint32_t doc);

  // The whole index in snapshot form (catalog_snapshot.cpp); load_snapshot
  // wants an empty index. Saving first ends a move of the term table.
  void save_snapshot(SnapshotWriter& out);
  void load_snapshot(SnapshotReader& in);

 private:
  // What bounds a term's share of any score: its largest count and the
  // length of the shortest document holding it.
  struct ListBound {
    uint16_t max_count = 0;
    uint16_t min_length = 65535;
  };
  // The scoring constants of the index as it stands.
  struct Bm25 {
    float avg_length;
    float term_part(float idf_weight, float count, uint16_t length) const;
    // term_part() in two steps, the first once per document.
    float norm(uint16_t length) const;
    static float part(float idf_weight, float count, float norm);
  };
  static constexpr uint32_t kNoList = UINT32_MAX;
  // Open addressing from term key to its posting list: far fewer cache
  // misses than a node-based map when a store's open adds millions.
  struct TermTable {
    ZeroedArray<uint64_t> keys;   // 0: empty slot
    ZeroedArray<uint32_t> lists;  // index into lists_
    // The slot holding the key, or the empty slot where it would go.
    size_t position(uint64_t key) const;
    // The key's list, or kNoList.
    uint32_t find(uint64_t key) const;
  };
  Bm25 bm25() const;
  // The term's list in lists_, or kNoList.
  uint32_t find(uint64_t term) const;
  // The same, made when missing.
  uint32_t list_for(uint64_t term);
  void append(uint64_t term, uint32_t doc, uint16_t count, uint16_t length);
  void own_room(PostingList& list);
  static const Posting* find_posting(const PostingList& list, size_t from, uint32_t doc);
  // The term table doubles as it fills; the terms of the old table move
  // over a few slots at every term added after, never all at once under
  // the write lock (a million terms take some 100 ms). Until they have all
  // moved, a term not in the new table is looked for in the old.
  void grow();
  // Moves up to `count` slots of the old table into the new.
  void move_terms(size_t count);
  float idf_of(float df) const;

  TermTable terms_;
  TermTable old_terms_;  // the table before the last doubling, while its terms move
  size_t moved_ = 0;     // old slots moved so far
  // Blocks of 64 KiB (4,096 lists): lists never move as terms are added,
  // and a small tenant's index stays small.
  BlockArray<PostingList, size_t{64} << 10> lists_;
  LargeBuffer loaded_;  // the postings read from a snapshot, which lists borrow
  GrowArray<ListBound> bounds_;   // per list
  GrowArray<uint16_t> doc_length_;
  uint64_t total_length_ = 0;
};

}  // namespace velk
