/*
 * Converts between the wall clock and packed timestamps. packed_now builds one whose logical part
 * is zero; unpack splits an integer back into wall_ms and logical, and refuses values beyond 64
 * bits.
 */
#include "toolcore/packed_time.h"

#include <chrono>

#include "core/errors.h"

namespace velk {

int64_t packed_now() {
  using namespace std::chrono;
  double seconds = duration<double>(system_clock::now().time_since_epoch()).count();
  return static_cast<int64_t>(seconds * 1000.0) << 16;
}

Value unpack(const Value& packed, const char* argument) {
  if (packed.is_null()) return Value();
  if (!packed.is_small_int())
    throw ValueError(std::string(argument) + " lies outside the signed 64-bit range");
  int64_t v = packed.as_int();
  return Object{{"wall_ms", v >> 16}, {"logical", v & 0xFFFF}};
}

}  // namespace velk
