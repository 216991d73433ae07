// Linear-interpolation percentile, shared by the usage snapshot and the
// usage report.
#pragma once

#include <vector>

namespace velk {

// `sorted_values` ascending (not checked); `pct` in percent. 0.0 for an
// empty list, the last value from the top index on.
double percentile(const std::vector<double>& sorted_values, double pct);

}  // namespace velk
