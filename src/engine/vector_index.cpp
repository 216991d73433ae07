/*
 * Stores one int8-quantized vector per document in FlatVectors and also in an HNSW graph built
 * with hnswlib. Each vector has a float scale, and a similarity is the integer dot product times
 * both scales. FlatVectors keeps vectors in blocks of kRowsPerBlock rows and scores a query
 * against every document block by block. packed() produces the form the graph reads: a float scale
 * followed by dim bytes. HnswGraph saves to a temporary file with a size-and-checksum sidecar,
 * then renames both into place. load() accepts a file only when it matches its sidecar.
 */
#include "engine/vector_index.h"

#include <fcntl.h>
#include <hnswlib/hnswlib.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>

#include "core/errors.h"

namespace velk {

void FlatVectors::set(uint32_t doc, const QuantizedVector& v) {
  set(doc, v.empty() ? 0.0f : v.scale, v.empty() ? nullptr : v.values.data());
}

void FlatVectors::set(uint32_t doc, float scale, const int8_t* values) {
  // Blocks are only ever appended. Each block is sized for kRowsPerBlock scales and kRowsPerBlock
  // rows of dim_ bytes, and blocks are added until the block holding `doc` exists.
  while (blocks_.size() * kRowsPerBlock <= doc)
    blocks_.emplace_back(kRowsPerBlock * (sizeof(float) + static_cast<size_t>(dim_)));
  if (doc >= size_) size_ = doc + 1;
  // Clearing a row sets its scale to 0 and leaves its bytes, so every product with it becomes 0.
  scales_of(doc / kRowsPerBlock)[doc % kRowsPerBlock] = values ? scale : 0.0f;
  if (values) std::memcpy(rows_of(doc / kRowsPerBlock) + static_cast<size_t>(doc % kRowsPerBlock) * dim_, values, dim_);
}

float FlatVectors::similarity(uint32_t doc, const QuantizedVector& q) const {
  if (!has(doc) || q.empty()) return 0.0f;
  // Example: a dot product of 100 with scales 0.01 and 0.02 gives 0.02.
  return static_cast<float>(dot_i8(row(doc), q.values.data(), dim_)) * scale_of(doc) * q.scale;
}

float FlatVectors::similarity(uint32_t a, uint32_t b) const {
  if (!has(a) || !has(b)) return 0.0f;
  return static_cast<float>(dot_i8(row(a), row(b), dim_)) * scale_of(a) * scale_of(b);
}

void FlatVectors::scan(const QuantizedVector& q, uint32_t limit, std::vector<float>& out) const {
  // `out` covers only documents below both `limit` and size(). With an empty query it stays all
  // zeros.
  limit = std::min(limit, size());
  out.assign(limit, 0.0f);
  if (q.empty()) return;
  int32_t dots[kRowsPerBlock];
  for (uint32_t first = 0; first < limit; first += kRowsPerBlock) {
    // The last block may be partial, so `count` stops at `limit`.
    const size_t block = first / kRowsPerBlock, count = std::min(kRowsPerBlock, limit - first);
    dot_i8_rows(rows_of(block), count, q.values.data(), dim_, dots);
    const float* scales = scales_of(block);
    for (size_t i = 0; i < count; ++i) out[first + i] = static_cast<float>(dots[i]) * scales[i] * q.scale;
  }
}

std::vector<char> FlatVectors::packed(uint32_t doc) const {
  std::vector<char> out(sizeof(float) + dim_);
  // A document past the end packs as a zero scale and zero bytes.
  const float scale = doc < size_ ? scale_of(doc) : 0.0f;
  std::memcpy(out.data(), &scale, sizeof scale);
  if (doc < size_) std::memcpy(out.data() + sizeof scale, row(doc), dim_);
  return out;
}

// hnswlib space over packed vectors: a float scale followed by dim bytes.
// Distance is 1 - cosine, so nearer means more alike.
class Int8Space : public hnswlib::SpaceInterface<float> {
 public:
  explicit Int8Space(int dim) : dim_(dim) {}
  size_t get_data_size() override { return sizeof(float) + dim_; }
  hnswlib::DISTFUNC<float> get_dist_func() override { return &distance; }
  void* get_dist_func_param() override { return &dim_; }

 private:
  // `param` points to the space's size_t dim_. Vectors whose scaled dot product is 1 are at
  // distance 0.
  static float distance(const void* a, const void* b, const void* param) {
    int dim = static_cast<int>(*static_cast<const size_t*>(param));
    float sa, sb;
    std::memcpy(&sa, a, sizeof sa);
    std::memcpy(&sb, b, sizeof sb);
    int32_t d =
        dot_i8(static_cast<const int8_t*>(a) + sizeof sa, static_cast<const int8_t*>(b) + sizeof sb, dim);
    return 1.0f - static_cast<float>(d) * sa * sb;
  }
  size_t dim_;
};

namespace {

// kM is the graph's links per node, and the two ef values are the candidate list sizes used when
// building and when searching.
constexpr size_t kM = 16;
constexpr size_t kEfConstruction = 100;
constexpr size_t kEfSearch = 64;
constexpr size_t kInitialCapacity = 1024;

// A quick checksum over whole words, enough to notice a torn or foreign file.
uint64_t file_checksum(const char* data, size_t n) {
  // Multiplies and xors over 8-byte words, then over the trailing bytes one at a time. The length
  // is folded into the seed.
  uint64_t h = 1469598103934665603ULL ^ n;
  size_t words = n / 8;
  for (size_t i = 0; i < words; ++i) {
    uint64_t w;
    std::memcpy(&w, data + i * 8, 8);
    h = (h ^ w) * 1099511628211ULL;
  }
  for (size_t i = words * 8; i < n; ++i) h = (h ^ static_cast<unsigned char>(data[i])) * 1099511628211ULL;
  return h;
}

// Returns false when the file cannot be opened, stat'ed or mapped, or when it is empty.
bool checksum_of(const std::string& path, uint64_t& sum, size_t& size) {
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return false;
  struct stat st;
  bool ok = fstat(fd, &st) == 0 && st.st_size > 0;
  if (ok) {
    size = static_cast<size_t>(st.st_size);
    void* p = mmap(nullptr, size, PROT_READ, MAP_PRIVATE, fd, 0);
    ok = p != MAP_FAILED;
    if (ok) {
      sum = file_checksum(static_cast<const char*>(p), size);
      munmap(p, size);
    }
  }
  ::close(fd);
  return ok;
}

// A new empty file of mode 0600 in place of whatever `path` held. A stream
// that later truncates it keeps that mode, where one creating the file
// would take the umask's.
int create_private(const std::string& path) {
  ::unlink(path.c_str());
  // O_EXCL makes a file created at this path after the unlink a thrown error rather than one that
  // is reused.
  int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
  if (fd < 0) throw OSError("cannot create " + path + ": " + std::strerror(errno));
  return fd;
}

}  // namespace

HnswGraph::HnswGraph(int dim)
    : space_(std::make_unique<Int8Space>(dim)),
      index_(std::make_unique<hnswlib::HierarchicalNSW<float>>(space_.get(), kInitialCapacity, kM,
                                                               kEfConstruction)) {
  // A new graph starts empty with room for kInitialCapacity elements.
  index_->setEf(kEfSearch);
}

HnswGraph::~HnswGraph() = default;

bool HnswGraph::load(const std::string& path) {
  uint64_t sum = 0, expected = 0;
  size_t size = 0, expected_size = 0;
  // The sidecar "<path>.sum" holds the file's size and checksum.
  FILE* meta = std::fopen((path + ".sum").c_str(), "r");
  if (!meta) return false;
  bool read = std::fscanf(meta, "%zu %lu", &expected_size, &expected) == 2;
  std::fclose(meta);
  // If the sidecar is missing, any mismatch is found or hnswlib throws, false is returned and the
  // current index stays in use.
  if (!read || !checksum_of(path, sum, size) || size != expected_size || sum != expected) return false;
  try {
    auto loaded = std::make_unique<hnswlib::HierarchicalNSW<float>>(space_.get(), path);
    loaded->setEf(kEfSearch);
    index_ = std::move(loaded);
    return true;
  } catch (const std::exception&) {
    return false;
  }
}

void HnswGraph::save(const std::string& path) const {
  std::string tmp = path + ".tmp";
  ::close(create_private(tmp));
  index_->saveIndex(tmp);
  uint64_t sum = 0;
  size_t size = 0;
  if (!checksum_of(tmp, sum, size)) throw OSError("cannot read back " + tmp);
  int meta = create_private(tmp + ".sum");
  bool written = dprintf(meta, "%zu %lu\n", size, static_cast<unsigned long>(sum)) > 0;
  written = ::close(meta) == 0 && written;
  if (!written) throw OSError("cannot write " + tmp + ".sum");
  // The graph is renamed before its sidecar. A load between the two renames sees the new graph
  // with the old sum and returns false.
  if (std::rename(tmp.c_str(), path.c_str()) != 0 ||
      std::rename((tmp + ".sum").c_str(), (path + ".sum").c_str()) != 0)
    throw OSError("cannot replace " + path);
}

bool HnswGraph::contains(uint32_t label) const { return index_->label_lookup_.count(label) > 0; }

void HnswGraph::add(uint32_t label, const std::vector<char>& packed) {
  // When the graph is full, its capacity doubles, to at least kInitialCapacity.
  if (index_->cur_element_count >= index_->max_elements_)
    index_->resizeIndex(std::max<size_t>(kInitialCapacity, index_->max_elements_ * 2));
  index_->addPoint(packed.data(), label);
}

void HnswGraph::remove(uint32_t label) {
  auto it = index_->label_lookup_.find(label);
  // Only a label that is present and not yet marked deleted reaches markDelete, so a repeated or
  // unknown label does nothing.
  if (it != index_->label_lookup_.end() && !index_->isMarkedDeleted(it->second)) index_->markDelete(label);
}

// Counts every element added, including those marked deleted.
uint32_t HnswGraph::size() const { return static_cast<uint32_t>(index_->cur_element_count); }

std::vector<std::pair<float, uint32_t>> HnswGraph::nearest(const QuantizedVector& q, size_t k) const {
  std::vector<std::pair<float, uint32_t>> out;
  if (q.empty() || index_->cur_element_count == 0 || k == 0) return out;
  // The query is packed as its scale followed by its values, the layout Int8Space reads.
  std::vector<char> packed(sizeof(float) + q.values.size());
  std::memcpy(packed.data(), &q.scale, sizeof q.scale);
  std::memcpy(packed.data() + sizeof q.scale, q.values.data(), q.values.size());
  auto found = index_->searchKnn(packed.data(), k);
  out.resize(found.size());
  // searchKnn's queue has the farthest element on top, so filling from the back puts the nearest
  // first. Example: distances 0.3 and 0.1 become {(0.9, b), (0.7, a)}.
  for (size_t i = found.size(); i-- > 0; found.pop())
    out[i] = {1.0f - found.top().first, static_cast<uint32_t>(found.top().second)};
  return out;
}

}  // namespace velk
