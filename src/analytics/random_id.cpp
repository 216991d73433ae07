/*
 * Draws 16 bytes from getrandom, sets the version and variant bits, and renders them as 32
 * lowercase hex digits; uuid4 adds the dashes.
 */
#include "analytics/random_id.h"

#include <sys/random.h>

#include <cerrno>
#include <cstdint>
#include <cstring>

#include "core/errors.h"

namespace velk {
namespace {

void fill_random(uint8_t* buf, size_t n) {
  size_t got = 0;
  // getrandom may return fewer bytes than asked, so the loop asks again for the rest; EINTR
  // retries, any other error throws OSError.
  while (got < n) {
    ssize_t r = getrandom(buf + got, n - got, 0);
    if (r < 0) {
      if (errno == EINTR) continue;
      throw OSError(std::string("getrandom: ") + std::strerror(errno));
    }
    got += static_cast<size_t>(r);
  }
}

}  // namespace

std::string uuid4_hex() {
  uint8_t b[16];
  fill_random(b, sizeof b);
  b[6] = (b[6] & 0x0f) | 0x40;  // version 4
  b[8] = (b[8] & 0x3f) | 0x80;  // RFC 4122 variant
  static const char digits[] = "0123456789abcdef";
  std::string out;
  out.reserve(32);
  for (uint8_t c : b) {
    out += digits[c >> 4];
    out += digits[c & 0x0f];
  }
  return out;
}

std::string uuid4() {
  std::string h = uuid4_hex();
  return h.substr(0, 8) + "-" + h.substr(8, 4) + "-" + h.substr(12, 4) + "-" + h.substr(16, 4) + "-" +
         h.substr(20);
}

}  // namespace velk
