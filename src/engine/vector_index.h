// The vector side of one tenant. FlatVectors keeps every document's
// quantized vector in one contiguous array and answers exactly, by scanning
// it; HnswGraph is the optional approximate index (hnswlib) over the same
// vectors, for stores too large to scan.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "engine/quantized_vector.h"

namespace hnswlib {
template <typename T>
class HierarchicalNSW;
}

namespace velk {

class FlatVectors {
 public:
  explicit FlatVectors(int dim) : dim_(dim) {}

  // Sets the vector of a document, growing the array as needed (documents
  // without a vector read as similarity 0).
  void set(uint32_t doc, const QuantizedVector& v);
  void set(uint32_t doc, float scale, const int8_t* values);
  bool has(uint32_t doc) const { return doc < scale_.size() && scale_[doc] != 0.0f; }
  uint32_t size() const { return static_cast<uint32_t>(scale_.size()); }
  int dim() const { return dim_; }

  // Cosine similarity of a document to the query.
  float similarity(uint32_t doc, const QuantizedVector& q) const;
  // Cosine similarity of two documents (0 when either has no vector).
  float similarity(uint32_t a, uint32_t b) const;
  // A document's components (dim() of them; component i is row[i] * scale).
  const int8_t* row(uint32_t doc) const { return values_.data() + static_cast<size_t>(doc) * dim_; }
  // out[doc] = similarity for every document below `limit`.
  void scan(const QuantizedVector& q, uint32_t limit, std::vector<float>& out) const;

  // The stored form of one document's vector, for the approximate index.
  std::vector<char> packed(uint32_t doc) const;

 private:
  int dim_;
  std::vector<int8_t> values_;
  std::vector<float> scale_;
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
