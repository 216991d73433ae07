// The catalog snapshot: the in-memory picture an open builds from the
// records and the feature log, saved at a clean close so that the next open
// reads it in one pass. It is derived and checked, never the truth: an open
// takes it only whole, when its checksum holds and it names this store, the
// count of record changes it saw and a last record the database still
// holds, and was written by this analyzer; records appended after it are
// replayed. Anything else rebuilds.
#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <future>

#include "core/errors.h"
#include "core/fd.h"
#include "core/regular_file.h"
#include "engine/store.h"

namespace velk {
namespace {

constexpr char kMagic[8] = {'V', 'E', 'L', 'K', 'C', 'A', 'T', 'S'};
constexpr uint32_t kFormat = 4;

// The body's size and hash lead the file; the body holds the rest,
// identity included, so that the hash covers everything an open trusts.
struct Header {
  char magic[8];
  uint32_t format;
  uint32_t reserved;
  uint64_t body_size;
  uint64_t body_hash;
  uint64_t tenants_at;  // where in the body the catalog's tenants start
};

void sync_directory(const std::string& dir) {
  int fd = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) throw OSError("cannot open " + dir + ": " + std::strerror(errno));
  Fd guard(fd);
  if (fsync(fd) != 0) throw OSError("cannot sync " + dir + ": " + std::strerror(errno));
}

// The snapshot mapped read-only, or nothing. Its header is read first and
// the file mapped only when it is exactly as long as the header states: a
// torn file, one grown past its body, or a header naming an absurd size is
// passed over without a byte of its body read.
class MappedSnapshot {
 public:
  explicit MappedSnapshot(const std::string& path) {
    int fd = -1;
    try {
      fd = open_regular_file(path);
    } catch (const std::exception&) {
      return;
    }
    if (fd < 0) return;
    Fd guard(fd);
    struct stat st;
    if (fstat(fd, &st) != 0 || st.st_size < static_cast<off_t>(sizeof header_) ||
        ::pread(fd, &header_, sizeof header_, 0) != static_cast<ssize_t>(sizeof header_))
      return;
    if (std::memcmp(header_.magic, kMagic, sizeof kMagic) != 0 || header_.format != kFormat ||
        header_.body_size != static_cast<uint64_t>(st.st_size) - sizeof header_)
      return;
    size_ = static_cast<size_t>(st.st_size);
    void* map = mmap(nullptr, size_, PROT_READ, MAP_PRIVATE | MAP_POPULATE, fd, 0);
    data_ = map == MAP_FAILED ? nullptr : static_cast<const char*>(map);
  }
  ~MappedSnapshot() {
    if (data_) munmap(const_cast<char*>(data_), size_);
  }
  MappedSnapshot(const MappedSnapshot&) = delete;
  MappedSnapshot& operator=(const MappedSnapshot&) = delete;
  bool mapped() const { return data_ != nullptr; }
  const Header& header() const { return header_; }
  const char* body() const { return data_ + sizeof header_; }

 private:
  Header header_{};
  const char* data_ = nullptr;
  size_t size_ = 0;
};

}  // namespace

uint64_t Store::record_mutations() {
  Statement& s = db_->prepare("SELECT value FROM meta WHERE key = 'record_mutations'");
  StatementScope scope(s);
  return s.step() ? static_cast<uint64_t>(s.int64(0)) : 0;
}

uint32_t Store::last_seq() {
  Statement& s = db_->prepare("SELECT max(seq) FROM records");
  StatementScope scope(s);
  return s.step() && !s.is_null(0) ? static_cast<uint32_t>(s.int64(0)) : 0;
}

std::string Store::event_id_at(uint32_t seq) {
  Statement& s = db_->prepare("SELECT event_id FROM records WHERE seq = ?");
  StatementScope scope(s);
  s.bind(1, static_cast<int64_t>(seq));
  return s.step() ? std::string(s.text(0)) : std::string();
}

void Store::save_snapshot() {
  const uint32_t seq = last_seq();
  if (seq != catalog_.max_seq()) return;  // memory and file disagree: leave it to a rebuild
  const std::string path = files_.catalog_snapshot(), tmp = path + ".tmp";
  ::unlink(tmp.c_str());
  int fd = ::open(tmp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
  if (fd < 0) throw OSError("cannot create " + tmp + ": " + std::strerror(errno));
  try {
    Fd guard(fd);
    Header h{};
    if (::pwrite(fd, &h, sizeof h, 0) != static_cast<ssize_t>(sizeof h) || lseek(fd, sizeof h, SEEK_SET) < 0)
      throw OSError("cannot write " + tmp + ": " + std::strerror(errno));
    SnapshotWriter out(fd);
    out.text(store_id_);
    out.put<uint32_t>(analyzer_fingerprint());
    out.put<uint64_t>(seq);
    out.put<uint64_t>(record_mutations());
    out.put<int64_t>(clock_.high_water());
    out.text(catalog_.has(seq) ? catalog_.record(seq).event_id.str() : std::string());
    out.put<uint64_t>(features_ ? features_->end() : 0);
    h.tenants_at = catalog_.save_snapshot(out);
    std::memcpy(h.magic, kMagic, sizeof kMagic);
    h.format = kFormat;
    h.body_hash = out.finish();
    h.body_size = out.written();
    if (::pwrite(fd, &h, sizeof h, 0) != static_cast<ssize_t>(sizeof h) || fdatasync(fd) != 0)
      throw OSError("cannot write " + tmp + ": " + std::strerror(errno));
  } catch (...) {
    ::unlink(tmp.c_str());
    throw;
  }
  if (std::rename(tmp.c_str(), path.c_str()) != 0) {
    ::unlink(tmp.c_str());
    throw OSError("cannot replace " + path + ": " + std::strerror(errno));
  }
  sync_directory(files_.dir);
}

std::optional<Store::SnapshotMark> Store::load_snapshot() {
  MappedSnapshot file(files_.catalog_snapshot());
  if (!file.mapped()) return std::nullopt;
  const Header& h = file.header();
  const char* body = file.body();
  // The body is hashed while it is read; what was read counts only when
  // the hash holds.
  std::future<bool> intact = std::async(std::launch::async, [&] {
    StreamHash hash;
    hash.update(body, h.body_size);
    return hash.digest() == h.body_hash;
  });
  std::optional<SnapshotMark> covered;
  int64_t high_water = 0;
  try {
    SnapshotReader in(body, h.body_size);
    if (in.text() != store_id_ || in.get<uint32_t>() != analyzer_fingerprint()) return std::nullopt;
    const uint64_t seq = in.get<uint64_t>();
    if (in.get<uint64_t>() != record_mutations() || seq > last_seq()) return std::nullopt;
    high_water = in.get<int64_t>();
    if (in.text() != event_id_at(static_cast<uint32_t>(seq))) return std::nullopt;
    const uint64_t features_end = in.get<uint64_t>();
    const char* at = in.take(0);
    if (h.tenants_at < static_cast<uint64_t>(at - body) || h.tenants_at > h.body_size) return std::nullopt;
    SnapshotReader records(at, body + h.tenants_at - at);
    SnapshotReader tenants(body + h.tenants_at, h.body_size - h.tenants_at);
    catalog_.load_snapshot(records, tenants, static_cast<uint32_t>(seq));
    covered = SnapshotMark{static_cast<uint32_t>(seq), static_cast<size_t>(features_end)};
  } catch (const SnapshotTorn&) {
  }
  if (intact.get() && covered) {
    clock_.observe(high_water);
    return covered;
  }
  catalog_ = Catalog();
  load_tenants();
  return std::nullopt;
}

}  // namespace velk
