/*
 * Makes the daemon's token from OpenSSL's RAND_bytes as hexadecimal, and compares tokens with
 * CRYPTO_memcmp, whose time does not depend on where the bytes differ.
 */
#include "daemon/daemon_token.h"

#include <openssl/crypto.h>
#include <openssl/rand.h>

#include <stdexcept>
#include <vector>

namespace velk {

std::string make_token(size_t bytes) {
  std::vector<unsigned char> raw(bytes);
  if (RAND_bytes(raw.data(), static_cast<int>(raw.size())) != 1) {
    throw std::runtime_error("secure random source failed");
  }
  static const char kHex[] = "0123456789abcdef";
  std::string out;
  out.reserve(bytes * 2);
  for (unsigned char b : raw) {
    // High nibble first: byte 0x3c gives "3c", so the default 16 bytes give 32 characters.
    out += kHex[b >> 4];
    out += kHex[b & 15];
  }
  return out;
}

bool token_equals(std::string_view a, std::string_view b) {
  // Only the length can end the check early.
  if (a.size() != b.size()) return false;
  return CRYPTO_memcmp(a.data(), b.data(), a.size()) == 0;
}

}  // namespace velk
