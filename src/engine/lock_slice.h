// Operations that read or change much of a store work in slices: each holds
// the store lock for about lock_slice_us and then gives it back, so a writer
// queued behind the operation waits for one slice, never for all of it.
//
// Between slices the catalog may change: each slice looks its tenant up
// again by name and carries over sequence numbers and document numbers,
// never pointers or references into the catalog.
#pragma once

#include <atomic>
#include <chrono>
#include <thread>

namespace velk {

// How long one slice holds the lock, in microseconds. Tests set it to 0:
// one step per slice, so writers interleave with an operation at every step.
inline std::atomic<int64_t> lock_slice_us{10000};

// Counts the writers waiting for the store lock, so that an operation can
// let them in before it takes the lock for its next slice: the lock itself
// promises no order, and an operation that let go and took it straight back
// would starve them.
class WriterQueue {
 public:
  class Waiting {
   public:
    explicit Waiting(WriterQueue& q) : q_(q) { ++q_.waiting_; }
    ~Waiting() { --q_.waiting_; }
    Waiting(const Waiting&) = delete;
    Waiting& operator=(const Waiting&) = delete;

   private:
    WriterQueue& q_;
  };

  // Waits, a few milliseconds at most, until no writer is queued.
  void wait_turn() const {
    const auto limit = std::chrono::steady_clock::now() + std::chrono::milliseconds(5);
    while (waiting_.load() > 0 && std::chrono::steady_clock::now() < limit) std::this_thread::yield();
  }

 private:
  std::atomic<int> waiting_{0};
};

// One slice: over once it has run its length, though never before its first
// step, so that an operation always moves on.
class LockSlice {
 public:
  bool over() {
    if (first_) return first_ = false;
    return std::chrono::steady_clock::now() - start_ >= std::chrono::microseconds(lock_slice_us.load());
  }

 private:
  bool first_ = true;
  std::chrono::steady_clock::time_point start_ = std::chrono::steady_clock::now();
};

}  // namespace velk
