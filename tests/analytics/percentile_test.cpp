/*
 * Checks percentile against worked cases: empty input gives 0, otherwise it interpolates at rank k
 * = pct/100 × (n − 1), and pct above 100 gives the maximum.
 */
#include "analytics/percentile.h"

#include <gtest/gtest.h>

#include <vector>

namespace velk {
namespace {

struct PercentileCase {
  std::vector<double> values;
  double pct;
  double expected;
};

TEST(Percentile, InterpolatesBetweenRanks) {
  const PercentileCase cases[] = {
      {{}, 50, 0.0},
      {{}, 99, 0.0},
      {{7.5}, 50, 7.5},
      {{7.5}, 99, 7.5},
      {{10, 20, 30, 40}, 50, 25.0},
      {{10, 20, 30, 40}, 99, 39.699999999999996},  // k = 2.97
      {{1.0, 2.0}, 99, 1.99},
      {{1.0, 2.0}, 0, 1.0},
      {{1.0, 2.0, 3.0}, 100, 3.0},
      {{1.0, 2.0, 3.0}, 250, 3.0},
  };
  for (const auto& c : cases) {
    // EXPECT_EQ compares exactly, bit for bit.
    EXPECT_EQ(percentile(c.values, c.pct), c.expected) << "n=" << c.values.size() << " pct=" << c.pct;
  }
}

}  // namespace
}  // namespace velk
