#pragma once

#include <chrono>

namespace velk {

// Wall-clock time as epoch seconds.
inline double epoch_seconds() {
  using namespace std::chrono;
  return duration<double>(system_clock::now().time_since_epoch()).count();
}

}  // namespace velk
