// Unit-length embedding vectors kept as one signed byte per component and one
// scale: component i is values[i] * scale. A quarter of the memory of floats,
// and the dot product of two vectors stays within about 1% of the exact one.
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

namespace velk {

struct QuantizedVector {
  float scale = 0.0f;  // 0: no vector (nothing to embed, or no embedder)
  std::vector<int8_t> values;

  bool empty() const { return scale == 0.0f; }
};

QuantizedVector quantize(const std::vector<float>& v);

// Integer dot product of two byte vectors of length n (a multiple of 16).
int32_t dot_i8(const int8_t* a, const int8_t* b, int n);

// out[i] = dot_i8(rows + i * n, q, n) for `count` consecutive rows (n at
// most kMaxDim); the query is widened once, so a scan costs little more than
// reading the rows.
inline constexpr int kMaxDim = 1024;
void dot_i8_rows(const int8_t* rows, size_t count, const int8_t* q, int n, int32_t* out);

}  // namespace velk
