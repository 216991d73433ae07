#include "core/heap_tuning.h"

#include <malloc.h>

namespace velk {

void keep_freed_heap() {
  constexpr int kMiB = 1 << 20;
  // At most this much freed memory stays resident beyond what is in use.
  mallopt(M_TRIM_THRESHOLD, 32 * kMiB);
  mallopt(M_TOP_PAD, 8 * kMiB);
  mallopt(M_MMAP_THRESHOLD, 8 * kMiB);
}

}  // namespace velk
