// The derived features of every record (its term counts and its quantized
// vector) kept in one append-only file beside the database, so that opening
// a store does not re-analyze and re-embed every payload. The file is an
// index, not the truth: entries are appended after the record's transaction
// commits and never synced on their own; whatever is missing, torn or from
// another analyzer or embedder is rebuilt from the records at open.
#pragma once

#include <cstdint>
#include <functional>
#include <string>

#include "engine/quantized_vector.h"
#include "engine/text_index.h"

namespace velk {

struct DocFeatures {
  DocTerms terms;
  QuantizedVector vector;  // empty when no embedder was active
};

// One entry as the file holds it; the pointers are valid during the visit.
struct FeatureView {
  uint16_t length = 0;
  const char* terms = nullptr;  // term_count entries: 8-byte hash, 2-byte count, unaligned
  uint16_t term_count = 0;
  float scale = 0.0f;  // 0: no vector
  const int8_t* vector = nullptr;
};

// The analyzer's version and the vocabulary it indexes concepts from: a
// change of either changes the terms of a text, and so every index of them.
uint32_t analyzer_fingerprint();

struct FeatureLogIdentity {
  std::string store_id;     // the store the file belongs to
  std::string embedder_id;  // empty without an embedder
  uint32_t dim = 0;
};

class FeatureLog {
 public:
  FeatureLog(std::string path, FeatureLogIdentity identity);
  ~FeatureLog();
  FeatureLog(const FeatureLog&) = delete;
  FeatureLog& operator=(const FeatureLog&) = delete;

  // Calls `visit` for every intact entry in file order (a later entry for the
  // same record replaces an earlier one). A file written for another store,
  // analyzer or embedder is emptied; a torn tail is cut off. Leaves the file
  // open for appending.
  void load(const std::function<void(uint32_t seq, const FeatureView& features)>& visit);
  // Opens the file for appending without reading its entries, for an open
  // whose indexes came from elsewhere; a file of another store, analyzer or
  // embedder is emptied. A torn entry stays until the next load, which cuts
  // the file there (what followed is rebuilt then).
  void attach();
  // Whether load found a file written for this store, analyzer and embedder
  // (and so whether indexes saved beside it hold the same vectors).
  bool reused() const { return reused_; }
  // Calls `visit` for every intact entry the file holds now from offset
  // `from` (0: the first) that ends by offset `to`, reading only (entries
  // held back are not in it yet); returns the offset after the last. After
  // load.
  size_t visit(size_t from, const std::function<void(uint32_t seq, const FeatureView& features)>& visit,
               size_t to = SIZE_MAX) const;
  // The offset after the last entry written (entries held back aside).
  size_t end() const;
  void append(uint32_t seq, const DocFeatures& features);
  // While held, appended entries wait in memory, so that the file never
  // runs ahead of a database transaction that has not committed yet;
  // release(true) writes them, release(false) drops them.
  void hold();
  void release(bool keep);
  // Flushes appended entries to disk (at close; entries are derived data).
  void sync();

 private:
  void reset();

  std::string path_;
  FeatureLogIdentity identity_;
  int fd_ = -1;
  bool reused_ = false;
  bool held_ = false;
  std::string pending_;  // entries appended while held
};

}  // namespace velk
