// The byte form of a derived snapshot: a buffered writer that hashes what it
// writes, and a bounded reader over a mapped file. Values are written in the
// machine's own byte order; the snapshot is a cache of one machine's store.
#pragma once

#include <cstdint>
#include <cstring>
#include <string>
#include <string_view>
#include <vector>

namespace velk {

// A fast 64-bit hash of a byte stream, the same whatever pieces it is fed
// in: enough to notice a torn or garbled file, not an adversary.
class StreamHash {
 public:
  void update(const char* data, size_t n);
  uint64_t digest() const;

 private:
  void block(const char* p);

  uint64_t lanes_[4] = {0x60ea27eeadc0b5d6ULL, 0xc2b2ae3d27d4eb4fULL, 0, 0x61c8864e7a143579ULL};
  char tail_[32];
  size_t tail_size_ = 0;
  uint64_t total_ = 0;
};

// Writes to a descriptor through a buffer; throws OSError when a write fails.
class SnapshotWriter {
 public:
  explicit SnapshotWriter(int fd) : fd_(fd) { buffer_.reserve(kBuffer); }
  template <typename T>
  void put(T v) {
    bytes(&v, sizeof v);
  }
  void bytes(const void* data, size_t n);
  void text(std::string_view s);
  // Any contiguous array of a plain type: a vector or a GrowArray.
  template <typename V>
  void array(const V& v) {
    put<uint64_t>(v.size());
    bytes(v.data(), v.size() * sizeof(typename V::value_type));
  }
  // Writes what is buffered; returns the hash of everything written.
  uint64_t finish();
  uint64_t written() const { return written_; }

 private:
  static constexpr size_t kBuffer = size_t{1} << 20;
  void flush();

  int fd_;
  std::string buffer_;
  StreamHash hash_;
  uint64_t written_ = 0;
};

// Reads values from memory; throws SnapshotTorn past the end.
struct SnapshotTorn {};

class SnapshotReader {
 public:
  SnapshotReader(const char* data, size_t size) : p_(data), end_(data + size) {}
  template <typename T>
  T get() {
    T v;
    std::memcpy(&v, take(sizeof v), sizeof v);
    return v;
  }
  const char* take(size_t n);
  std::string text();
  template <typename V>
  void array(V& v) {
    using T = typename V::value_type;
    uint64_t n = get<uint64_t>();
    if (n > remaining() / sizeof(T)) throw SnapshotTorn{};
    v.resize(n);
    std::memcpy(static_cast<void*>(v.data()), take(n * sizeof(T)), n * sizeof(T));
  }
  size_t remaining() const { return static_cast<size_t>(end_ - p_); }

 private:
  const char* p_;
  const char* end_;
};

}  // namespace velk
