// A growable array of a plain type whose growth copies nothing once it is
// large: from a huge page up it lives in its own mapping, and growing asks
// the kernel to move that mapping's pages to a bigger range (mremap). A
// remember that fills a tenant's array of a million records so never copies
// it, or faults in a fresh copy, while it holds the write lock. Small arrays
// (most tenants') live on the heap.
#pragma once

#include <sys/mman.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <new>
#include <type_traits>
#include <utility>

#include "engine/large_buffer.h"

namespace velk {

template <typename T>
class GrowArray {
  static_assert(std::is_trivially_copyable_v<T>, "elements are moved as bytes");

 public:
  using value_type = T;

  GrowArray() = default;
  GrowArray(const GrowArray&) = delete;
  GrowArray& operator=(const GrowArray&) = delete;
  GrowArray(GrowArray&& other) noexcept
      : data_(std::exchange(other.data_, nullptr)),
        size_(std::exchange(other.size_, 0)),
        capacity_(std::exchange(other.capacity_, 0)),
        mapped_(std::exchange(other.mapped_, false)) {}
  GrowArray& operator=(GrowArray&& other) noexcept {
    std::swap(data_, other.data_);
    std::swap(size_, other.size_);
    std::swap(capacity_, other.capacity_);
    std::swap(mapped_, other.mapped_);
    return *this;
  }
  ~GrowArray() { release(); }

  size_t size() const { return size_; }
  bool empty() const { return size_ == 0; }
  T* data() { return data_; }
  const T* data() const { return data_; }
  T* begin() { return data_; }
  T* end() { return data_ + size_; }
  const T* begin() const { return data_; }
  const T* end() const { return data_ + size_; }
  T& operator[](size_t i) { return data_[i]; }
  const T& operator[](size_t i) const { return data_[i]; }
  T& back() { return data_[size_ - 1]; }

  void push_back(const T& v) {
    if (size_ == capacity_) reserve(std::max<size_t>(16, capacity_ * 2));
    data_[size_++] = v;
  }
  T& emplace_back() {
    push_back(T{});
    return back();
  }
  void resize(size_t n, const T& v = T{}) {
    if (n > capacity_) reserve(std::max(n, capacity_ * 2));
    if (n > size_) std::fill(data_ + size_, data_ + n, v);
    size_ = n;
  }
  void reserve(size_t n) {
    if (n <= capacity_) return;
    const size_t bytes = n * sizeof(T);
    if (mapped_)
      remap(round_to_pages(bytes));
    else if (bytes < kHugePage)
      grow_on_heap(bytes);
    else
      map(round_to_pages(bytes));
  }

 private:
  static size_t round_to_pages(size_t bytes) { return (bytes + 4095) / 4096 * 4096; }

  void grow_on_heap(size_t bytes) {
    void* grown = std::realloc(data_, bytes);
    if (!grown) throw std::bad_alloc();
    data_ = static_cast<T*>(grown);
    capacity_ = bytes / sizeof(T);
  }
  void map(size_t bytes) {
    T* at = static_cast<T*>(map_large(bytes));
    if (size_) std::memcpy(static_cast<void*>(at), data_, size_ * sizeof(T));
    std::free(data_);
    data_ = at;
    capacity_ = bytes / sizeof(T);
    mapped_ = true;
  }
  void remap(size_t bytes) {
    void* at = mremap(data_, round_to_pages(capacity_ * sizeof(T)), bytes, MREMAP_MAYMOVE);
    if (at == MAP_FAILED) throw std::bad_alloc();
    data_ = static_cast<T*>(at);
    capacity_ = bytes / sizeof(T);
  }
  void release() {
    if (mapped_)
      unmap_large(data_, round_to_pages(capacity_ * sizeof(T)));
    else
      std::free(data_);
  }

  T* data_ = nullptr;
  size_t size_ = 0;
  size_t capacity_ = 0;
  bool mapped_ = false;  // in a mapping of its own rather than on the heap
};

}  // namespace velk
