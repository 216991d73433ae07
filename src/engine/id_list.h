// A short list of 32-bit ids (a record's tags, parents or children) in 16
// bytes: up to two inline, more on the heap. Most records carry a tag or two
// and a parent or none, so a million of them allocate almost nothing.
#pragma once

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <vector>

namespace velk {

class IdList {
 public:
  IdList() = default;
  explicit IdList(const std::vector<uint32_t>& ids) { assign(ids.data(), static_cast<uint32_t>(ids.size())); }
  IdList(const IdList& other) { assign(other.begin(), other.size()); }
  IdList(IdList&& other) noexcept { steal(other); }
  IdList& operator=(const IdList& other) {
    if (this != &other) {
      release();
      assign(other.begin(), other.size());
    }
    return *this;
  }
  IdList& operator=(IdList&& other) noexcept {
    if (this != &other) {
      release();
      steal(other);
    }
    return *this;
  }
  ~IdList() { release(); }

  uint32_t size() const { return size_; }
  bool empty() const { return size_ == 0; }
  const uint32_t* begin() const { return on_heap() ? heap_ : inline_; }
  const uint32_t* end() const { return begin() + size_; }

  void push_back(uint32_t id) {
    if (size_ == capacity_) grow();
    (on_heap() ? heap_ : inline_)[size_++] = id;
  }

  operator std::vector<uint32_t>() const { return std::vector<uint32_t>(begin(), end()); }

 private:
  static constexpr uint32_t kInline = 2;
  bool on_heap() const { return capacity_ > kInline; }

  void grow() {
    uint32_t size = size_, capacity = capacity_ * 2;
    uint32_t* heap = new uint32_t[capacity];
    std::copy(begin(), end(), heap);
    release();
    heap_ = heap;
    capacity_ = capacity;
    size_ = size;
  }
  void assign(const uint32_t* ids, uint32_t n) {
    if (n > kInline) {
      heap_ = new uint32_t[n];
      capacity_ = n;
    }
    std::copy(ids, ids + n, on_heap() ? heap_ : inline_);
    size_ = n;
  }
  void steal(IdList& other) {
    std::memcpy(static_cast<void*>(this), &other, sizeof *this);
    other.size_ = 0;
    other.capacity_ = kInline;
  }
  void release() {
    if (on_heap()) delete[] heap_;
    capacity_ = kInline;
    size_ = 0;
  }

  uint32_t size_ = 0;
  uint32_t capacity_ = kInline;
  union {
    uint32_t inline_[kInline];
    uint32_t* heap_;
  };
};

}  // namespace velk
