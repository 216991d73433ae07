#include "engine/large_buffer.h"

#include <sys/mman.h>
#include <unistd.h>

#include <cstdint>
#include <new>

namespace velk {
namespace {

constexpr size_t kHugePage = size_t{2} << 20;

}  // namespace

LargeBuffer::LargeBuffer(size_t bytes) {
  if (bytes == 0) return;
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
    const size_t page = static_cast<size_t>(sysconf(_SC_PAGESIZE));
    char* used_end = aligned + (bytes + page - 1) / page * page;
    char* end = start + bytes + spare;
    if (end > used_end) munmap(used_end, static_cast<size_t>(end - used_end));
    start = aligned;
    madvise(start, bytes, MADV_HUGEPAGE);  // a request: refused or ignored, the memory works the same
  }
  data_ = start;
  size_ = bytes;
}

void LargeBuffer::release(const void* at, size_t bytes) {
  const uintptr_t page = static_cast<uintptr_t>(sysconf(_SC_PAGESIZE));
  const uintptr_t from = (reinterpret_cast<uintptr_t>(at) + page - 1) / page * page;
  const uintptr_t to = (reinterpret_cast<uintptr_t>(at) + bytes) / page * page;
  if (to > from) madvise(reinterpret_cast<void*>(from), to - from, MADV_DONTNEED);
}

LargeBuffer::~LargeBuffer() {
  if (data_) munmap(data_, size_);
}

}  // namespace velk
