// The exact vector array: rows stay where they are as the array grows (a
// writer adding to a large tenant must not copy it), and the scan agrees with
// one-by-one similarity across block boundaries and gaps.
#include <gtest/gtest.h>

#include <random>

#include "engine/vector_index.h"

namespace velk {
namespace {

QuantizedVector random_vector(std::mt19937& rng, int dim) {
  std::uniform_int_distribution<int> value(-127, 127);
  QuantizedVector v;
  v.scale = 0.001f;
  v.values.resize(dim);
  for (int8_t& x : v.values) x = static_cast<int8_t>(value(rng));
  return v;
}

TEST(FlatVectors, RowsNeverMoveAsTheArrayGrows) {
  constexpr int kDim = 64;
  std::mt19937 rng(7);
  FlatVectors vectors(kDim);
  const QuantizedVector first = random_vector(rng, kDim);
  vectors.set(0, first);
  const int8_t* row = vectors.row(0);
  for (uint32_t doc = 1; doc < 10 * FlatVectors::kRowsPerBlock; ++doc) vectors.set(doc, random_vector(rng, kDim));
  EXPECT_EQ(vectors.row(0), row);
  EXPECT_EQ(std::vector<int8_t>(row, row + kDim), first.values);
}

TEST(FlatVectors, ScanMatchesSimilarityAcrossBlocksAndGaps) {
  constexpr int kDim = 32;
  std::mt19937 rng(11);
  FlatVectors vectors(kDim);
  const uint32_t n = 2 * FlatVectors::kRowsPerBlock + 100;
  for (uint32_t doc = 0; doc < n; doc += (doc % 7 == 3) ? 2 : 1) vectors.set(doc, random_vector(rng, kDim));
  vectors.set(n + 5, QuantizedVector());  // grows the array, but holds no vector
  EXPECT_FALSE(vectors.has(n + 5));
  EXPECT_EQ(vectors.size(), n + 6);
  const QuantizedVector q = random_vector(rng, kDim);
  std::vector<float> out;
  vectors.scan(q, n + 100, out);
  ASSERT_EQ(out.size(), n + 6);
  for (uint32_t doc = 0; doc < out.size(); ++doc) {
    EXPECT_FLOAT_EQ(out[doc], vectors.similarity(doc, q)) << doc;
    EXPECT_EQ(vectors.has(doc), doc < n && doc % 7 != 4) << doc;
  }
}

}  // namespace
}  // namespace velk
