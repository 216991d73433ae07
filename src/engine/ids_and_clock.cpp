#include "engine/ids_and_clock.h"

#include <openssl/rand.h>

#include <atomic>
#include <chrono>

#include "core/errors.h"

namespace velk {

std::string new_uuid_v4() {
  unsigned char b[16];
  if (RAND_bytes(b, sizeof b) != 1) throw RuntimeError("no random bytes for a new event id");
  b[6] = (b[6] & 0x0F) | 0x40;
  b[8] = (b[8] & 0x3F) | 0x80;
  static const char kHex[] = "0123456789abcdef";
  std::string out;
  out.reserve(36);
  for (int i = 0; i < 16; ++i) {
    if (i == 4 || i == 6 || i == 8 || i == 10) out += '-';
    out += kHex[b[i] >> 4];
    out += kHex[b[i] & 0xF];
  }
  return out;
}

namespace {
std::atomic<int64_t> clock_advance_ms{0};
}  // namespace

int64_t wall_clock_ms() {
  using namespace std::chrono;
  return duration_cast<milliseconds>(system_clock::now().time_since_epoch()).count() +
         clock_advance_ms.load(std::memory_order_relaxed);
}

void advance_wall_clock(int64_t ms) {
  if (ms > 0) clock_advance_ms.fetch_add(ms, std::memory_order_relaxed);
}

void HybridClock::observe(int64_t packed) {
  std::lock_guard<std::mutex> lock(mu_);
  if (packed > last_) last_ = packed;
}

int64_t HybridClock::tick() {
  int64_t now = hlc_pack(wall_clock_ms(), 0);
  std::lock_guard<std::mutex> lock(mu_);
  // A counter that would overflow 16 bits carries into the wall part, which
  // keeps the order and only runs ahead of the wall clock by a millisecond.
  last_ = now > last_ ? now : last_ + 1;
  return last_;
}

int64_t HybridClock::high_water() const {
  std::lock_guard<std::mutex> lock(mu_);
  return last_;
}

}  // namespace velk
