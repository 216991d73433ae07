/*
 * Turns float vectors into signed bytes with one scale, and computes integer dot products over
 * them, either for one pair or for one query against a run of consecutive rows. The SSE2 paths
 * widen each 16-byte block to 16-bit lanes, add pairwise products into four 32-bit lanes, and fold
 * those into one sum. Builds without SSE2 loop over plain integers. The true dot product is the
 * integer result multiplied by both scales.
 */
#include "engine/quantized_vector.h"

#include <cmath>
#include <vector>

#ifdef __SSE2__
#include <emmintrin.h>
#endif

namespace velk {

QuantizedVector quantize(const std::vector<float>& v) {
  QuantizedVector q;
  float max = 0.0f;
  for (float x : v) max = std::max(max, std::fabs(x));
  q.values.assign(v.size(), 0);
  // An all-zero or empty vector keeps scale 0, which empty() reads as no vector, and all its bytes
  // stay zero.
  if (max == 0.0f) return q;
  // The largest magnitude maps to 127, so each component rounds into -127..127. For example, a
  // maximum of 0.5 gives scale 0.5/127, and a component of 0.25 becomes lrint(63.5) = 64.
  q.scale = max / 127.0f;
  for (size_t i = 0; i < v.size(); ++i) q.values[i] = static_cast<int8_t>(std::lrint(v[i] / q.scale));
  return q;
}

int32_t dot_i8(const int8_t* a, const int8_t* b, int n) {
#ifdef __SSE2__
  __m128i acc = _mm_setzero_si128();
  for (int i = 0; i < n; i += 16) {
    __m128i x = _mm_loadu_si128(reinterpret_cast<const __m128i*>(a + i));
    __m128i y = _mm_loadu_si128(reinterpret_cast<const __m128i*>(b + i));
    // Sign-extend each half to 16 bits, multiply and add pairs into 32 bits.
    __m128i xl = _mm_srai_epi16(_mm_unpacklo_epi8(x, x), 8);
    __m128i xh = _mm_srai_epi16(_mm_unpackhi_epi8(x, x), 8);
    __m128i yl = _mm_srai_epi16(_mm_unpacklo_epi8(y, y), 8);
    __m128i yh = _mm_srai_epi16(_mm_unpackhi_epi8(y, y), 8);
    acc = _mm_add_epi32(acc, _mm_madd_epi16(xl, yl));
    acc = _mm_add_epi32(acc, _mm_madd_epi16(xh, yh));
  }
  // Folds the four lane sums by adding the swapped halves, then the swapped neighbours, which
  // leaves the total in lane 0.
  acc = _mm_add_epi32(acc, _mm_shuffle_epi32(acc, _MM_SHUFFLE(1, 0, 3, 2)));
  acc = _mm_add_epi32(acc, _mm_shuffle_epi32(acc, _MM_SHUFFLE(2, 3, 0, 1)));
  return _mm_cvtsi128_si32(acc);
#else
  int32_t s = 0;
  for (int i = 0; i < n; ++i) s += int32_t{a[i]} * int32_t{b[i]};
  return s;
#endif
}

void dot_i8_rows(const int8_t* rows, size_t count, const int8_t* q, int n, int32_t* out) {
#ifdef __SSE2__
  // The query as 16-bit lanes, low and high halves of each 16-byte block.
  __m128i wide[kMaxDim / 8];
  // wide[i/8] and wide[i/8+1] hold the low and high halves of block i/16, so n up to kMaxDim needs
  // kMaxDim/8 entries.
  for (int i = 0; i < n; i += 16) {
    __m128i y = _mm_loadu_si128(reinterpret_cast<const __m128i*>(q + i));
    wide[i / 8] = _mm_srai_epi16(_mm_unpacklo_epi8(y, y), 8);
    wide[i / 8 + 1] = _mm_srai_epi16(_mm_unpackhi_epi8(y, y), 8);
  }
  // rows moves n bytes per row, and each row reuses the widened query, so only the row's own bytes
  // are unpacked in the inner loop.
  for (size_t r = 0; r < count; ++r, rows += n) {
    __m128i acc = _mm_setzero_si128();
    for (int i = 0; i < n; i += 16) {
      __m128i x = _mm_loadu_si128(reinterpret_cast<const __m128i*>(rows + i));
      acc = _mm_add_epi32(acc, _mm_madd_epi16(_mm_srai_epi16(_mm_unpacklo_epi8(x, x), 8), wide[i / 8]));
      acc = _mm_add_epi32(acc, _mm_madd_epi16(_mm_srai_epi16(_mm_unpackhi_epi8(x, x), 8), wide[i / 8 + 1]));
    }
    acc = _mm_add_epi32(acc, _mm_shuffle_epi32(acc, _MM_SHUFFLE(1, 0, 3, 2)));
    acc = _mm_add_epi32(acc, _mm_shuffle_epi32(acc, _MM_SHUFFLE(2, 3, 0, 1)));
    out[r] = _mm_cvtsi128_si32(acc);
  }
#else
  for (size_t r = 0; r < count; ++r, rows += n) out[r] = dot_i8(rows, q, n);
#endif
}

}  // namespace velk
