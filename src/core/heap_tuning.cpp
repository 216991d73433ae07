#include "core/heap_tuning.h"

#include <malloc.h>

namespace velk {

void keep_freed_heap() {
  constexpr int kMiB = 1 << 20;
  mallopt(M_MMAP_THRESHOLD, 32 * kMiB);
  mallopt(M_TRIM_THRESHOLD, 64 * kMiB);
  mallopt(M_TOP_PAD, 16 * kMiB);
}

}  // namespace velk
