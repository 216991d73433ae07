// The vector side of one tenant. FlatVectors keeps every document's
// quantized vector in fixed blocks of rows and answers exactly, by scanning
// them; HnswGraph is the optional approximate index (hnswlib) over the same
// vectors, for stores too large to scan.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "engine/large_buffer.h"
#include "engine/quantized_vector.h"

namespace hnswlib {
template <typename T>
class HierarchicalNSW;
}

namespace velk {

// Rows live in blocks of kRowsPerBlock that never move once mapped, so a
// document added to a tenant of a million costs one new block at most, never
// a copy of the whole array while the store is locked.
class FlatVectors {
 public:
  static constexpr uint32_t kRowsPerBlock = 1024;

  explicit FlatVectors(int dim) : dim_(dim) {}

  // Sets the vector of a document, growing the array as needed (documents
  // without a vector read as similarity 0).
  void set(uint32_t doc, const QuantizedVector& v);
  void set(uint32_t doc, float scale, const int8_t* values);
  bool has(uint32_t doc) const { return doc < size_ && scale_of(doc) != 0.0f; }
  uint32_t size() const { return size_; }
  int dim() const { return dim_; }

  // Cosine similarity of a document to the query.
  float similarity(uint32_t doc, const QuantizedVector& q) const;
  // Cosine similarity of two documents (0 when either has no vector).
  float similarity(uint32_t a, uint32_t b) const;
  // A document's components (dim() of them; component i is row[i] * scale).
  const int8_t* row(uint32_t doc) const {
    return rows_of(doc / kRowsPerBlock) + static_cast<size_t>(doc % kRowsPerBlock) * dim_;
  }
  // out[doc] = similarity for every document below `limit`.
  void scan(const QuantizedVector& q, uint32_t limit, std::vector<float>& out) const;

  // The stored form of one document's vector, for the approximate index.
  std::vector<char> packed(uint32_t doc) const;

 private:
  // Each block holds the scales of its rows, then the rows themselves.
  float* scales_of(size_t block) const { return static_cast<float*>(blocks_[block].data()); }
  int8_t* rows_of(size_t block) const {
    return static_cast<int8_t*>(blocks_[block].data()) + kRowsPerBlock * sizeof(float);
  }
  float scale_of(uint32_t doc) const { return scales_of(doc / kRowsPerBlock)[doc % kRowsPerBlock]; }

  int dim_;
  uint32_t size_ = 0;
  std::vector<LargeBuffer> blocks_;
};

class Int8Space;

class HnswGraph {
 public:
  explicit HnswGraph(int dim);
  ~HnswGraph();

  // Loads a graph saved by save(); false (and an empty graph) when the file
  // is missing or does not match its checksum.
  bool load(const std::string& path);
  // Writes the graph to `path` through a temporary file and a rename.
  void save(const std::string& path) const;

  bool contains(uint32_t label) const;
  void add(uint32_t label, const std::vector<char>& packed);
  void remove(uint32_t label);
  uint32_t size() const;

  // Up to k nearest labels with their similarity, best first.
  std::vector<std::pair<float, uint32_t>> nearest(const QuantizedVector& q, size_t k) const;

 private:
  std::unique_ptr<Int8Space> space_;
  std::unique_ptr<hnswlib::HierarchicalNSW<float>> index_;
};

}  // namespace velk
