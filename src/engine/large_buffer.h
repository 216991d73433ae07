// Zero-filled anonymous memory for the large arrays a store keeps while it
// is open. It is mapped on 2 MiB boundaries and offered huge pages where the
// kernel grants them on request: faulting in hundreds of megabytes 4 KiB at a
// time is most of what opening a large store would otherwise cost.
#pragma once

#include <cstddef>
#include <utility>

namespace velk {

class LargeBuffer {
 public:
  LargeBuffer() = default;
  // Throws std::bad_alloc when the memory cannot be mapped.
  explicit LargeBuffer(size_t bytes);
  LargeBuffer(LargeBuffer&& other) noexcept
      : data_(std::exchange(other.data_, nullptr)), size_(std::exchange(other.size_, 0)) {}
  LargeBuffer& operator=(LargeBuffer&& other) noexcept {
    std::swap(data_, other.data_);
    std::swap(size_, other.size_);
    return *this;
  }
  ~LargeBuffer();

  void* data() const { return data_; }
  size_t size() const { return size_; }
  // Hands back to the system the whole pages of a range no longer read,
  // which read as zeros from then on.
  void release(const void* at, size_t bytes);

 private:
  void* data_ = nullptr;
  size_t size_ = 0;
};

}  // namespace velk
