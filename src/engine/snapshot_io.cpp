/*
 * Gives a snapshot its byte form and its checksum. SnapshotWriter buffers output up to kBuffer and
 * feeds each buffer to StreamHash just before writing it, so the digest from finish covers exactly
 * the bytes written, in order. SnapshotReader hands out bounds-checked pointers into memory.
 */
#include "engine/snapshot_io.h"

#include <unistd.h>

#include <cerrno>

#include "core/errors.h"

namespace velk {
namespace {

constexpr uint64_t kPrime1 = 0x9e3779b185ebca87ULL;
constexpr uint64_t kPrime2 = 0xc2b2ae3d27d4eb4fULL;

uint64_t rotl(uint64_t v, int r) { return (v << r) | (v >> (64 - r)); }

uint64_t mix(uint64_t h) {
  h ^= h >> 33;
  h *= kPrime2;
  h ^= h >> 29;
  h *= kPrime1;
  return h ^ (h >> 32);
}

}  // namespace

void StreamHash::block(const char* p) {
  for (int i = 0; i < 4; ++i) {
    uint64_t w;
    std::memcpy(&w, p + i * 8, 8);
    lanes_[i] = rotl(lanes_[i] + w * kPrime2, 31) * kPrime1;
  }
}

// A partial tail is filled first, so blocks follow the stream rather than the pieces: writing 20
// then 20 bytes hashes one 32-byte block and keeps 8 bytes in tail_.
void StreamHash::update(const char* data, size_t n) {
  total_ += n;
  if (tail_size_ > 0) {
    size_t fill = std::min(n, sizeof tail_ - tail_size_);
    std::memcpy(tail_ + tail_size_, data, fill);
    tail_size_ += fill;
    data += fill;
    n -= fill;
    if (tail_size_ < sizeof tail_) return;
    block(tail_);
    tail_size_ = 0;
  }
  for (; n >= sizeof tail_; data += sizeof tail_, n -= sizeof tail_) block(data);
  std::memcpy(tail_, data, n);
  tail_size_ = n;
}

uint64_t StreamHash::digest() const {
  uint64_t h = total_;
  for (uint64_t lane : lanes_) h = mix(h ^ lane) * kPrime1;
  for (size_t i = 0; i < tail_size_; ++i) h = mix(h ^ static_cast<unsigned char>(tail_[i]));
  return mix(h);
}

void SnapshotWriter::bytes(const void* data, size_t n) {
  const char* p = static_cast<const char*>(data);
  written_ += n;
  while (n > 0) {
    size_t room = kBuffer - buffer_.size();
    size_t part = std::min(room, n);
    buffer_.append(p, part);
    p += part;
    n -= part;
    if (buffer_.size() == kBuffer) flush();
  }
}

void SnapshotWriter::text(std::string_view s) {
  put<uint32_t>(static_cast<uint32_t>(s.size()));
  bytes(s.data(), s.size());
}

// EINTR retries the write. Any other failure, or a write that moves no bytes, throws instead of
// looping forever.
void SnapshotWriter::flush() {
  hash_.update(buffer_.data(), buffer_.size());
  for (size_t done = 0; done < buffer_.size();) {
    ssize_t n = ::write(fd_, buffer_.data() + done, buffer_.size() - done);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) throw OSError(std::string("cannot write the catalog snapshot: ") + std::strerror(errno));
    done += static_cast<size_t>(n);
  }
  buffer_.clear();
}

uint64_t SnapshotWriter::finish() {
  flush();
  return hash_.digest();
}

// Throws before moving p_, so a short file is never read past end_.
const char* SnapshotReader::take(size_t n) {
  if (n > remaining()) throw SnapshotTorn{};
  const char* at = p_;
  p_ += n;
  return at;
}

std::string SnapshotReader::text() {
  uint32_t n = get<uint32_t>();
  return std::string(take(n), n);
}

}  // namespace velk
