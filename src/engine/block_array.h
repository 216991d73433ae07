// A growable array kept in fixed-size blocks. Elements never move: growing
// allocates one more block and copies nothing, so a writer never waits on a
// regrowth of a million elements, and the slack is at most one block rather
// than half the array.
#pragma once

#include <cstddef>
#include <memory>
#include <vector>

namespace velk {

template <typename T, size_t kBlockBits>
class BlockArray {
 public:
  explicit BlockArray(size_t n = 0) { grow_to(n); }

  T& operator[](size_t i) { return blocks_[i >> kBlockBits][i & kMask]; }
  const T& operator[](size_t i) const { return blocks_[i >> kBlockBits][i & kMask]; }
  size_t size() const { return size_; }

  // Grows to `n` elements, the new ones default-constructed; never shrinks.
  void grow_to(size_t n) {
    while (blocks_.size() * kBlock < n) blocks_.push_back(std::make_unique<T[]>(kBlock));
    if (n > size_) size_ = n;
  }

 private:
  static constexpr size_t kBlock = size_t{1} << kBlockBits;
  static constexpr size_t kMask = kBlock - 1;

  std::vector<std::unique_ptr<T[]>> blocks_;
  size_t size_ = 0;
};

}  // namespace velk
