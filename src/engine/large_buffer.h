// Zero-filled anonymous memory for the large arrays a store keeps while it
// is open. It is mapped on 2 MiB boundaries and offered huge pages where the
// kernel grants them on request: faulting in hundreds of megabytes 4 KiB at a
// time is most of what opening a large store would otherwise cost.
#pragma once

#include <cstddef>
#include <new>
#include <utility>

namespace velk {

inline constexpr size_t kHugePage = size_t{2} << 20;

// Throws std::bad_alloc when the memory cannot be mapped.
void* map_large(size_t bytes);
void unmap_large(void* at, size_t bytes);

class LargeBuffer {
 public:
  LargeBuffer() = default;
  explicit LargeBuffer(size_t bytes) : data_(bytes ? map_large(bytes) : nullptr), size_(bytes) {}
  LargeBuffer(LargeBuffer&& other) noexcept
      : data_(std::exchange(other.data_, nullptr)), size_(std::exchange(other.size_, 0)) {}
  LargeBuffer& operator=(LargeBuffer&& other) noexcept {
    std::swap(data_, other.data_);
    std::swap(size_, other.size_);
    return *this;
  }
  ~LargeBuffer() {
    if (data_) unmap_large(data_, size_);
  }

  void* data() const { return data_; }
  size_t size() const { return size_; }
  // Hands back to the system the whole pages of a range no longer read,
  // which read as zeros from then on.
  void release(const void* at, size_t bytes);

 private:
  void* data_ = nullptr;
  size_t size_ = 0;
};

// A fixed-size array of a plain type, all zeros until written. Making one
// touches no memory (the mapping reads as zeros), so a table of millions
// of slots is made in microseconds; pages are faulted in as they are written.
template <typename T>
class ZeroedArray {
 public:
  ZeroedArray() = default;
  explicit ZeroedArray(size_t n) : buffer_(n * sizeof(T)), size_(n) {}
  ZeroedArray(ZeroedArray&& other) noexcept
      : buffer_(std::move(other.buffer_)), size_(std::exchange(other.size_, 0)) {}
  ZeroedArray& operator=(ZeroedArray&& other) noexcept {
    std::swap(buffer_, other.buffer_);
    std::swap(size_, other.size_);
    return *this;
  }

  size_t size() const { return size_; }
  bool empty() const { return size_ == 0; }
  T* data() { return static_cast<T*>(buffer_.data()); }
  const T* data() const { return static_cast<const T*>(buffer_.data()); }
  T& operator[](size_t i) { return data()[i]; }
  const T& operator[](size_t i) const { return data()[i]; }

 private:
  LargeBuffer buffer_;
  size_t size_ = 0;
};

}  // namespace velk
