/*
 * Keeps each record's derived features in one file: a fixed header naming the analyzer
 * fingerprint, vector dimension, embedder and store, followed by length-prefixed, checksummed
 * entries. load and attach empty the file through reset whenever its header differs from the one
 * this identity writes. load and visit walk entries through a read-only mapping and stop at the
 * first entry that fails its checks. Between hold and release, append buffers entries in pending_
 * instead of writing them.
 */
#include "engine/feature_log.h"

#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

#include "core/errors.h"
#include "engine/text_analyzer.h"
#include "engine/vocabulary.h"

namespace velk {
namespace {

constexpr char kMagic[8] = {'O', 'N', 'D', 'F', 'E', 'A', 'T', '1'};
constexpr size_t kIdBytes = 48;
// The 8 magic bytes, the 4-byte fingerprint, the 4-byte dimension and two 48-byte ids make 112
// bytes, which is also the offset of the first entry.
constexpr size_t kHeaderBytes = sizeof kMagic + 4 + 4 + kIdBytes + kIdBytes;

template <typename T>
void put(std::string& out, T v) {
  out.append(reinterpret_cast<const char*>(&v), sizeof v);
}

template <typename T>
bool get(const char*& p, const char* end, T& v) {
  if (static_cast<size_t>(end - p) < sizeof v) return false;
  std::memcpy(&v, p, sizeof v);
  p += sizeof v;
  return true;
}

void put_fixed(std::string& out, const std::string& s) {
  // An id longer than 48 bytes is cut and a shorter one is padded with NUL bytes, so only the
  // first 48 bytes of each id tell two headers apart.
  std::string field = s.substr(0, kIdBytes);
  field.resize(kIdBytes, '\0');
  out += field;
}

// Enough to notice a torn or garbled entry; mixes whole words for speed,
// since an open checks every entry.
uint32_t checksum(const char* data, size_t n) {
  uint64_t h = 1469598103934665603ULL ^ n;
  size_t i = 0;
  // Mixes eight bytes at a time and folds the high bits down after each multiply; the loop below
  // takes the last n mod 8 bytes singly. For example, a 39-byte body gives four words and seven
  // single bytes.
  for (; i + 8 <= n; i += 8) {
    uint64_t w;
    std::memcpy(&w, data + i, 8);
    h = (h ^ w) * 1099511628211ULL;
    h ^= h >> 29;
  }
  for (; i < n; ++i) h = (h ^ static_cast<unsigned char>(data[i])) * 1099511628211ULL;
  return static_cast<uint32_t>(h ^ (h >> 32));
}

std::string header_for(const FeatureLogIdentity& id) {
  std::string h(kMagic, sizeof kMagic);
  put<uint32_t>(h, analyzer_fingerprint());
  put<uint32_t>(h, id.dim);
  put_fixed(h, id.embedder_id);
  put_fixed(h, id.store_id);
  return h;
}

constexpr size_t kPackedTermBytes = 10;

// Parses one entry body in place; false when it is malformed.
bool parse_body(const char* p, const char* end, uint32_t dim, uint32_t& seq, FeatureView& f) {
  uint8_t has_vector = 0;
  // The body is a 4-byte seq, a 2-byte length, a 2-byte term count, the packed terms and a 1-byte
  // vector flag, then with a vector a 4-byte scale and exactly dim bytes. Three terms and no
  // vector make a 39-byte body.
  if (!get(p, end, seq) || !get(p, end, f.length) || !get(p, end, f.term_count)) return false;
  size_t term_bytes = size_t{f.term_count} * kPackedTermBytes;
  if (static_cast<size_t>(end - p) < term_bytes) return false;
  f.terms = p;
  p += term_bytes;
  if (!get(p, end, has_vector)) return false;
  if (!has_vector) return p == end;
  // A vector must end the body exactly dim bytes after the scale, and with dim 0 no vector entry
  // parses at all.
  if (!get(p, end, f.scale) || static_cast<size_t>(end - p) != dim || dim == 0) return false;
  f.vector = reinterpret_cast<const int8_t*>(p);
  return true;
}

// Visits the intact entries from `from` on; returns where they end.
size_t walk(const char* base, size_t from, size_t size, uint32_t dim,
            const std::function<void(uint32_t, const FeatureView&)>& visit) {
  const char* p = base + from;
  const char* end = base + size;
  while (p < end) {
    uint32_t body_len = 0, sum = 0;
    const char* q = p;
    // Each entry is a 4-byte body length, the body and a 4-byte checksum; a declared length that
    // runs past the end counts as torn.
    if (!get(q, end, body_len) || static_cast<size_t>(end - q) < body_len + sizeof sum) break;
    const char* body = q;
    q += body_len;
    get(q, end, sum);
    uint32_t seq = 0;
    FeatureView f;
    // Stops at the first bad entry, so intact entries after it are never visited, and the returned
    // offset is that entry's start.
    if (sum != checksum(body, body_len) || !parse_body(body, body + body_len, dim, seq, f)) break;
    visit(seq, f);
    p = q;
  }
  return static_cast<size_t>(p - base);
}

}  // namespace

uint32_t analyzer_fingerprint() {
  uint64_t vocabulary = term_hash(vocabulary_text());
  return kAnalyzerVersion ^ static_cast<uint32_t>(vocabulary ^ (vocabulary >> 32));
}

FeatureLog::FeatureLog(std::string path, FeatureLogIdentity identity)
    : path_(std::move(path)), identity_(std::move(identity)) {}

FeatureLog::~FeatureLog() {
  if (fd_ >= 0) ::close(fd_);
}

void FeatureLog::reset() {
  if (fd_ >= 0) ::close(fd_);
  // Truncates any old contents. O_APPEND sends every later write to the end, whatever offset
  // ftruncate leaves.
  fd_ = ::open(path_.c_str(), O_RDWR | O_CREAT | O_TRUNC | O_APPEND | O_CLOEXEC, 0600);
  if (fd_ < 0) throw OSError("cannot create " + path_ + ": " + std::strerror(errno));
  std::string header = header_for(identity_);
  if (::write(fd_, header.data(), header.size()) != static_cast<ssize_t>(header.size()))
    throw OSError("cannot write " + path_ + ": " + std::strerror(errno));
}

void FeatureLog::load(const std::function<void(uint32_t, const FeatureView&)>& visit) {
  int fd = ::open(path_.c_str(), O_RDWR | O_APPEND | O_CLOEXEC);
  if (fd < 0) {
    reset();
    return;
  }
  fd_ = fd;
  struct stat st;
  size_t size = fstat(fd_, &st) == 0 ? static_cast<size_t>(st.st_size) : 0;
  std::string header = header_for(identity_);
  if (size < kHeaderBytes) {
    reset();
    return;
  }
  // The pointers handed to visit point into this mapping and stay valid only until the munmap
  // below.
  void* map = mmap(nullptr, size, PROT_READ, MAP_PRIVATE, fd_, 0);
  if (map == MAP_FAILED) {
    reset();
    return;
  }
  const char* base = static_cast<const char*>(map);
  if (std::memcmp(base, header.data(), kHeaderBytes) != 0) {
    munmap(map, size);
    reset();
    return;
  }
  reused_ = true;
  size_t good = walk(base, kHeaderBytes, size, identity_.dim, visit);
  munmap(map, size);
  // Cutting at the last intact entry makes the next append follow it directly instead of trailing
  // torn bytes.
  if (good < size && ftruncate(fd_, static_cast<off_t>(good)) != 0)
    throw OSError("cannot repair " + path_ + ": " + std::strerror(errno));
}

void FeatureLog::attach() {
  int fd = ::open(path_.c_str(), O_RDWR | O_APPEND | O_CLOEXEC);
  if (fd < 0) {
    reset();
    return;
  }
  fd_ = fd;
  std::string header = header_for(identity_);
  std::string found(kHeaderBytes, '\0');
  // Only the header is compared; no entry is read.
  if (::pread(fd_, found.data(), kHeaderBytes, 0) != static_cast<ssize_t>(kHeaderBytes) || found != header) {
    reset();
    return;
  }
  reused_ = true;
}

size_t FeatureLog::visit(size_t from, const std::function<void(uint32_t, const FeatureView&)>& visit,
                         size_t to) const {
  from = std::max(from, kHeaderBytes);
  struct stat st;
  if (fd_ < 0 || fstat(fd_, &st) != 0 || static_cast<size_t>(st.st_size) <= from) return from;
  size_t size = static_cast<size_t>(st.st_size);
  void* map = mmap(nullptr, size, PROT_READ, MAP_PRIVATE, fd_, 0);
  if (map == MAP_FAILED) return from;
  // An entry that would cross to counts as torn and ends the walk. With to inside the third entry,
  // two entries are visited and the end of the second is returned.
  size_t end = walk(static_cast<const char*>(map), from, std::min(size, to), identity_.dim, visit);
  munmap(map, size);
  return end;
}

size_t FeatureLog::end() const {
  struct stat st;
  return fd_ >= 0 && fstat(fd_, &st) == 0 ? static_cast<size_t>(st.st_size) : 0;
}

void FeatureLog::append(uint32_t seq, const DocFeatures& f) {
  if (fd_ < 0) return;
  std::string body;
  body.reserve(16 + f.terms.terms.size() * 10 + 8 + f.vector.values.size());
  put<uint32_t>(body, seq);
  put<uint16_t>(body, f.terms.length);
  put<uint16_t>(body, static_cast<uint16_t>(f.terms.terms.size()));
  for (const TermCount& t : f.terms.terms) {
    put<uint64_t>(body, t.hash);
    put<uint16_t>(body, t.count);
  }
  put<uint8_t>(body, f.vector.empty() ? 0 : 1);
  if (!f.vector.empty()) {
    put<float>(body, f.vector.scale);
    body.append(reinterpret_cast<const char*>(f.vector.values.data()), f.vector.values.size());
  }
  std::string entry;
  entry.reserve(body.size() + 8);
  put<uint32_t>(entry, static_cast<uint32_t>(body.size()));
  entry += body;
  put<uint32_t>(entry, checksum(body.data(), body.size()));
  if (held_) {
    pending_ += entry;
    return;
  }
  // A failed append only leaves the entry to be rebuilt at the next open.
  (void)!::write(fd_, entry.data(), entry.size());
}

void FeatureLog::hold() { held_ = true; }

void FeatureLog::release(bool keep) {
  held_ = false;
  // Pending entries go out in one write, in the order they were appended; release(false), or no
  // open file, drops them.
  if (keep && fd_ >= 0 && !pending_.empty()) (void)!::write(fd_, pending_.data(), pending_.size());
  pending_.clear();
}

void FeatureLog::sync() {
  if (fd_ >= 0) fdatasync(fd_);
}

}  // namespace velk
