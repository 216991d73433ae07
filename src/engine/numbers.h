// Small numeric helpers for the values the engine reports.
#pragma once

#include <algorithm>
#include <cmath>

namespace velk {

// x rounded to `decimals` places, for scores and weights shown to callers.
inline double rounded(double x, int decimals) {
  double f = std::pow(10.0, decimals);
  return std::round(x * f) / f;
}

inline double clamp01(double x) { return std::min(1.0, std::max(0.0, x)); }

}  // namespace velk
