#include "analytics/percentile.h"

#include <cmath>
#include <cstddef>

namespace velk {

double percentile(const std::vector<double>& v, double pct) {
  if (v.empty()) return 0.0;
  const size_t last = v.size() - 1;
  const double k = static_cast<double>(last) * (pct / 100.0);
  if (k >= static_cast<double>(last)) return v[last];
  if (!(k >= 0.0)) return v[0];  // a negative or NaN pct has no rank
  const size_t f = static_cast<size_t>(k);
  return v[f] + (k - static_cast<double>(f)) * (v[f + 1] - v[f]);
}

}  // namespace velk
