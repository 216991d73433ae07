#include "engine/large_buffer.h"

#include <sys/mman.h>
#include <unistd.h>

#include <cstdint>

namespace velk {
namespace {

uintptr_t page_size() {
  static const uintptr_t page = static_cast<uintptr_t>(sysconf(_SC_PAGESIZE));
  return page;
}

}  // namespace

void* map_large(size_t bytes) {
  // Mapped with a huge page to spare, then trimmed to start on a boundary:
  // only whole aligned 2 MiB ranges can be huge pages.
  const size_t spare = bytes >= kHugePage ? kHugePage : 0;
  void* map = mmap(nullptr, bytes + spare, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
  if (map == MAP_FAILED) throw std::bad_alloc();
  char* start = static_cast<char*>(map);
  if (spare) {
    const uintptr_t at = reinterpret_cast<uintptr_t>(start);
    char* aligned = start + ((kHugePage - at % kHugePage) % kHugePage);
    if (aligned > start) munmap(start, static_cast<size_t>(aligned - start));
    char* used_end = aligned + (bytes + page_size() - 1) / page_size() * page_size();
    char* end = start + bytes + spare;
    if (end > used_end) munmap(used_end, static_cast<size_t>(end - used_end));
    start = aligned;
    madvise(start, bytes, MADV_HUGEPAGE);  // a request: refused or ignored, the memory works the same
  }
  return start;
}

void unmap_large(void* at, size_t bytes) { munmap(at, bytes); }

void LargeBuffer::release(const void* at, size_t bytes) {
  const uintptr_t from = (reinterpret_cast<uintptr_t>(at) + page_size() - 1) / page_size() * page_size();
  const uintptr_t to = (reinterpret_cast<uintptr_t>(at) + bytes) / page_size() * page_size();
  if (to > from) madvise(reinterpret_cast<void*>(from), to - from, MADV_DONTNEED);
}

}  // namespace velk
