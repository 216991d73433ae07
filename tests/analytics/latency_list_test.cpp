#include "analytics/latency_list.h"

#include <gtest/gtest.h>

#include <random>

namespace velk {
namespace {

// Values added in any order and read at any time come back as the whole
// list, sorted, whether the tail was merged on an add or on the read.
TEST(LatencyList, ReadsAreTheWholeListSorted) {
  std::mt19937 rng(3);
  LatencyList list;
  std::vector<double> all;
  for (int i = 0; i < 70000; ++i) {
    const double v = static_cast<double>(rng() % 5000) / 7.0;
    list.add(v);
    all.push_back(v);
    if (i % 9973 == 0 || i == 1023 || i == 1024) {
      std::vector<double> expected = all;
      std::sort(expected.begin(), expected.end());
      ASSERT_EQ(list.sorted(), expected) << "after " << i + 1 << " values";
    }
  }
  std::sort(all.begin(), all.end());
  EXPECT_EQ(list.sorted(), all);
  EXPECT_EQ(list.size(), all.size());
}

}  // namespace
}  // namespace velk
