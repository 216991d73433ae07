// Unit-length embedding vectors kept as one signed byte per component and one
// scale: component i is values[i] * scale. A quarter of the memory of floats,
// and the dot product of two vectors stays within about 1% of the exact one.
#pragma once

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

}  // namespace velk
