// Event ids and the store's hybrid logical clock.
#pragma once

#include <cstdint>
#include <mutex>
#include <string>

namespace velk {

// A random (version 4) UUID in its 36-character lower-case text form.
std::string new_uuid_v4();

// Packed hybrid-logical-clock times: wall-clock milliseconds shifted left 16
// bits, with a 16-bit logical counter in the low bits. Packed values compare
// as integers in time order.
inline int64_t hlc_pack(int64_t wall_ms, uint32_t logical) { return (wall_ms << 16) | (logical & 0xFFFF); }
inline int64_t hlc_wall_ms(int64_t packed) { return packed >> 16; }

int64_t wall_clock_ms();

// Moves the engine's wall clock `ms` further ahead, process-wide, for
// benchmarks that write a store over weeks in a few seconds. Never back:
// the hybrid clock would hide it.
void advance_wall_clock(int64_t ms);

// Hands out strictly increasing packed times for one store: the wall clock
// when it has moved past the last time handed out, else the last time plus
// one logical step. Starts from the store's high-water mark, so times never
// repeat across restarts even when the wall clock steps back.
class HybridClock {
 public:
  void observe(int64_t packed);
  int64_t tick();
  int64_t high_water() const;

 private:
  mutable std::mutex mu_;
  int64_t last_ = 0;
};

}  // namespace velk
