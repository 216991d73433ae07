// Process-wide allocator settings for the server and the daemon.
#pragma once

namespace velk {

// Keeps freed heap memory in the process rather than handing it back to the
// system after every call: a listing of ten thousand records allocates and
// frees megabytes per call, and faulting those pages in again costs more
// than building the listing. Resident memory stays at its high-water mark.
void keep_freed_heap();

}  // namespace velk
