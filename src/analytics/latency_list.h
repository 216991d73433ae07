// Latencies kept whole for exact percentiles, mostly in order: new values
// gather in an unsorted tail that is sorted and merged in once it reaches a
// thirty-second of the list (or on a read). Each merge moves the list once and
// merges grow rarer as it grows, so adding stays cheap on average, and a read
// never has more than that tail to sort.
#pragma once

#include <algorithm>
#include <vector>

namespace velk {

class LatencyList {
 public:
  void add(double ms) {
    values_.push_back(ms);
    if (values_.size() - sorted_ >= std::max(kMinTail, sorted_ / 32)) sorted();
  }
  size_t size() const { return values_.size(); }

  // Ascending. Reordering leaves the list's values as they were, so this
  // counts as a read; callers serialise it like any other access.
  const std::vector<double>& sorted() const {
    if (sorted_ < values_.size()) {
      const auto fresh = values_.begin() + static_cast<std::ptrdiff_t>(sorted_);
      std::sort(fresh, values_.end());
      std::inplace_merge(values_.begin(), fresh, values_.end());
      sorted_ = values_.size();
    }
    return values_;
  }

 private:
  static constexpr size_t kMinTail = 1024;
  mutable std::vector<double> values_;
  mutable size_t sorted_ = 0;  // values_[0, sorted_) is in order
};

}  // namespace velk
