// One term's postings in document order. A list owns its array, grown by
// half again when full (a large store's lists hold hundreds of megabytes, and
// doubling would leave a third of it unused), or borrows a run of the block
// its index loaded from a snapshot until its first append copies it out.
#pragma once

#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <new>
#include <utility>

namespace velk {

// Packed: six bytes rather than eight, for the hundreds of millions a large
// store holds.
struct __attribute__((packed)) Posting {
  uint32_t doc;
  uint16_t count;
};

class PostingList {
 public:
  PostingList() = default;
  // A list of `n` postings at `borrowed`, which outlives it.
  PostingList(const Posting* borrowed, uint32_t n) : data_(const_cast<Posting*>(borrowed)), size_(n) {}
  PostingList(PostingList&& other) noexcept
      : data_(std::exchange(other.data_, nullptr)),
        size_(std::exchange(other.size_, 0)),
        capacity_(std::exchange(other.capacity_, 0)) {}
  PostingList& operator=(PostingList&& other) noexcept {
    std::swap(data_, other.data_);
    std::swap(size_, other.size_);
    std::swap(capacity_, other.capacity_);
    return *this;
  }
  ~PostingList() {
    if (capacity_) std::free(data_);
  }

  size_t size() const { return size_; }
  bool borrowed() const { return capacity_ == 0 && size_ > 0; }
  const Posting* begin() const { return data_; }
  const Posting* end() const { return data_ + size_; }
  const Posting& operator[](size_t i) const { return data_[i]; }

  void push_back(Posting p) {
    make_room();
    data_[size_++] = p;
  }
  void make_room() {
    if (size_ >= capacity_) grow();  // also when borrowed: capacity 0
  }

 private:
  void grow() {
    const uint32_t capacity = size_ < 4 ? 4 : size_ + size_ / 2;
    // A borrowed run is copied out; an owned array may grow in place.
    void* grown = capacity_ ? std::realloc(data_, size_t{capacity} * sizeof(Posting))
                            : std::malloc(size_t{capacity} * sizeof(Posting));
    if (!grown) throw std::bad_alloc();
    if (!capacity_ && size_) std::memcpy(grown, data_, size_t{size_} * sizeof(Posting));
    data_ = static_cast<Posting*>(grown);
    capacity_ = capacity;
  }

  Posting* data_ = nullptr;
  uint32_t size_ = 0;
  uint32_t capacity_ = 0;  // 0: borrowed (or empty)
};

}  // namespace velk
