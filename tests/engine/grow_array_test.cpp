// The array behind a tenant's per-record columns: its contents survive the
// move from the heap to a mapping of its own and every remap after, also for
// an element size that does not divide a page, and a moved-from array is empty.
#include <gtest/gtest.h>

#include <cstdint>

#include "engine/grow_array.h"

namespace velk {
namespace {

struct Odd {  // twelve bytes: capacities that never fill a page exactly
  uint32_t a, b, c;
};

TEST(GrowArray, KeepsEveryElementAcrossHeapMapAndRemap) {
  GrowArray<Odd> odd;
  GrowArray<uint8_t> bytes;
  const uint32_t n = 3 * (kHugePage / sizeof(Odd)) + 7;  // past several remaps
  for (uint32_t i = 0; i < n; ++i) {
    odd.push_back({i, ~i, i * 3});
    bytes.push_back(static_cast<uint8_t>(i));
  }
  for (uint32_t i = 0; i < n; ++i) {
    ASSERT_EQ(odd[i].a, i);
    ASSERT_EQ(odd[i].b, ~i);
    ASSERT_EQ(odd[i].c, i * 3);
    ASSERT_EQ(bytes[i], static_cast<uint8_t>(i));
  }
  EXPECT_EQ(odd.size(), n);
  EXPECT_EQ(odd.end() - odd.begin(), static_cast<ptrdiff_t>(n));
}

TEST(GrowArray, ResizeFillsOnlyTheNewTailAndMoveLeavesEmpty) {
  GrowArray<int64_t> a;
  a.resize(3, 5);
  a.resize(kHugePage / sizeof(int64_t) + 1, -1);  // heap -> mapping
  EXPECT_EQ(a[2], 5);
  EXPECT_EQ(a[3], -1);
  EXPECT_EQ(a.back(), -1);
  a.resize(2);
  a.resize(4, 9);  // a shrunk tail is written again
  EXPECT_EQ(a[1], 5);
  EXPECT_EQ(a[2], 9);

  GrowArray<int64_t> b = std::move(a);
  EXPECT_TRUE(a.empty());
  EXPECT_EQ(b.size(), 4u);
  a = std::move(b);
  EXPECT_EQ(a[3], 9);
}

}  // namespace
}  // namespace velk
