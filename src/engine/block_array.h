// A growable array kept in fixed-size blocks. Elements never move: growing
// maps one more block and copies nothing, so a writer never waits on a
// regrowth of a million elements, and the slack is at most one block rather
// than half the array.
#pragma once

#include <cstddef>
#include <memory>
#include <utility>
#include <vector>

#include "engine/large_buffer.h"

namespace velk {

template <typename T, size_t kBlockBytes>
class BlockArray {
 public:
  explicit BlockArray(size_t n = 0) { grow_to(n); }
  BlockArray(BlockArray&& other) noexcept
      : blocks_(std::move(other.blocks_)), size_(std::exchange(other.size_, 0)) {}
  BlockArray& operator=(BlockArray&& other) noexcept {
    std::swap(blocks_, other.blocks_);
    std::swap(size_, other.size_);
    return *this;
  }
  ~BlockArray() {
    for (LargeBuffer& b : blocks_) std::destroy_n(static_cast<T*>(b.data()), kPerBlock);
  }

  T& operator[](size_t i) { return static_cast<T*>(blocks_[i / kPerBlock].data())[i % kPerBlock]; }
  const T& operator[](size_t i) const { return static_cast<const T*>(blocks_[i / kPerBlock].data())[i % kPerBlock]; }
  size_t size() const { return size_; }

  // Grows to `n` elements, the new ones value-initialised; never shrinks.
  void grow_to(size_t n) {
    while (blocks_.size() * kPerBlock < n) {
      LargeBuffer block(kPerBlock * sizeof(T));
      std::uninitialized_value_construct_n(static_cast<T*>(block.data()), kPerBlock);
      blocks_.push_back(std::move(block));
    }
    if (n > size_) size_ = n;
  }

 private:
  static constexpr size_t kPerBlock = kBlockBytes / sizeof(T) > 0 ? kBlockBytes / sizeof(T) : 1;

  std::vector<LargeBuffer> blocks_;
  size_t size_ = 0;
};

}  // namespace velk
