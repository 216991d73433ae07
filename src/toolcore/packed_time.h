// PackedTimestamp on the tool side: wall-clock milliseconds shifted left 16
// bits over a 16-bit logical counter, carried as an exact signed 64-bit
// integer everywhere (a present-day value needs 57 bits, beyond a double).
#pragma once

#include <cstdint>

#include "core/value.h"

namespace velk {

// The wall clock as epoch seconds in floating point, times 1000, truncated
// to whole milliseconds, shifted left 16 bits; the logical part is 0.
int64_t packed_now();

// null for null; else {"wall_ms": packed >> 16 (arithmetic), "logical":
// packed & 0xFFFF}, so -1 unpacks to -1 and 65535. `argument` names the
// value in the error for an integer beyond 64 bits.
Value unpack(const Value& packed, const char* argument);

}  // namespace velk
