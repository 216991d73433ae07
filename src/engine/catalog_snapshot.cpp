// The catalog and its text indexes in the form of a derived snapshot
// (store_snapshot.cpp writes the file and decides whether to trust it).
// Arrays go out and come back as whole blocks, so a million records load
// without parsing or hashing anything per record but its lists.
#include <cstring>
#include <future>

#include "engine/catalog.h"

namespace velk {
namespace {

// A record's fixed-size fields, as one block.
struct __attribute__((packed)) FixedFields {
  // Packed, so the struct has no padding and its size is exactly the bytes that put and get move
  // as one block.
  uint32_t tenant;
  uint32_t doc;
  float importance;
  uint32_t superseded_by;
  uint32_t payload_chars;
  uint8_t scope;
  uint8_t mem_type;
  uint8_t flags;
  uint8_t uuid;  // 1: the event id follows as 16 bytes, 0: as text
  int64_t ts_ms;
  int64_t hlc;
  int64_t deleted_at_ms;
  int64_t superseded_at_ms;
  int64_t last_replayed_ms;
};

// One bit per RecordMeta flag, all in a single byte: a deleted, embedded record stores 1 | 4 = 5.
enum : uint8_t { kDeleted = 1, kRevoked = 2, kEmbedded = 4, kPinnedTag = 8, kNamesParents = 16 };

// A uint32 count, then the ids as one raw block, which relies on IdList holding contiguous
// uint32_t values from begin().
void put_ids(SnapshotWriter& out, const IdList& ids) {
  out.put<uint32_t>(ids.size());
  out.bytes(ids.begin(), ids.size() * sizeof(uint32_t));
}

// Reads the ids one at a time and appends them, so anything already in ids stays in front.
void get_ids(SnapshotReader& in, IdList& ids) {
  uint32_t n = in.get<uint32_t>();
  for (uint32_t i = 0; i < n; ++i) ids.push_back(in.get<uint32_t>());
}

// Order on disk: the fixed block, the event id (16 raw bytes when uuid_bytes() is non-null,
// otherwise its text), then tags, parents and children. get_record reads in the same order.
void put_record(SnapshotWriter& out, const RecordMeta& r) {
  const unsigned char* uuid = r.event_id.uuid_bytes();
  FixedFields f{r.tenant,
                r.doc,
                r.importance,
                r.superseded_by,
                r.payload_chars,
                static_cast<uint8_t>(r.scope),
                static_cast<uint8_t>(r.mem_type),
                static_cast<uint8_t>((r.deleted ? kDeleted : 0) | (r.revoked ? kRevoked : 0) |
                                     (r.embedded ? kEmbedded : 0) | (r.pinned_tag ? kPinnedTag : 0) |
                                     (r.names_parents ? kNamesParents : 0)),
                static_cast<uint8_t>(uuid ? 1 : 0),
                r.ts_ms,
                r.hlc,
                r.deleted_at_ms,
                r.superseded_at_ms,
                r.last_replayed_ms};
  out.put(f);
  if (uuid)
    out.bytes(uuid, 16);
  else
    out.text(r.event_id.str());
  put_ids(out, r.tags);
  put_ids(out, r.parents);
  put_ids(out, r.children);
}

void get_record(SnapshotReader& in, RecordMeta& r) {
  FixedFields f = in.get<FixedFields>();
  r.tenant = f.tenant;
  r.doc = f.doc;
  r.importance = f.importance;
  r.superseded_by = f.superseded_by;
  r.payload_chars = f.payload_chars;
  // Scope and mem_type were cut to a byte on write, so only enum values 0..255 come back
  // unchanged.
  r.scope = static_cast<Scope>(f.scope);
  r.mem_type = static_cast<MemType>(f.mem_type);
  // Each masked bit converts to bool, so 5 gives deleted and embedded.
  r.deleted = f.flags & kDeleted;
  r.revoked = f.flags & kRevoked;
  r.embedded = f.flags & kEmbedded;
  r.pinned_tag = f.flags & kPinnedTag;
  r.names_parents = f.flags & kNamesParents;
  r.ts_ms = f.ts_ms;
  r.hlc = f.hlc;
  r.deleted_at_ms = f.deleted_at_ms;
  r.superseded_at_ms = f.superseded_at_ms;
  r.last_replayed_ms = f.last_replayed_ms;
  if (f.uuid)
    r.event_id = EventId::from_uuid_bytes(reinterpret_cast<const unsigned char*>(in.take(16)));
  else
    r.event_id = EventId(in.text());
  get_ids(in, r.tags);
  get_ids(in, r.parents);
  get_ids(in, r.children);
}

// As SnapshotWriter::array and SnapshotReader::array write and read a vector.
template <typename T>
void put_array(SnapshotWriter& out, const ZeroedArray<T>& a) {
  out.put<uint64_t>(a.size());
  out.bytes(a.data(), a.size() * sizeof(T));
}

template <typename T>
void get_array(SnapshotReader& in, ZeroedArray<T>& a) {
  uint64_t n = in.get<uint64_t>();
  // Comparing with remaining / sizeof(T) avoids overflow in n * sizeof(T): with 100 bytes left and
  // 8-byte elements, n may be at most 12.
  if (n > in.remaining() / sizeof(T)) throw SnapshotTorn{};
  // A count of zero leaves an empty array and takes no bytes.
  a = ZeroedArray<T>(n);
  if (n) std::memcpy(a.data(), in.take(n * sizeof(T)), n * sizeof(T));
}

}  // namespace

// The lists' sizes, then all their postings as one block, which an open
// copies in one piece and the lists borrow.
void TextIndex::save_snapshot(SnapshotWriter& out) {
  move_terms(old_terms_.keys.size());
  put_array(out, terms_.keys);
  put_array(out, terms_.lists);
  // Layout: the list count, each list's size as a uint32, the total postings, then every posting
  // back to back, so load_snapshot copies them all at once.
  out.put<uint64_t>(lists_.size());
  uint64_t postings = 0;
  for (size_t l = 0; l < lists_.size(); ++l) {
    out.put<uint32_t>(static_cast<uint32_t>(lists_[l].size()));
    postings += lists_[l].size();
  }
  out.put<uint64_t>(postings);
  for (size_t l = 0; l < lists_.size(); ++l) out.bytes(lists_[l].begin(), lists_[l].size() * sizeof(Posting));
  out.array(bounds_);
  out.array(doc_length_);
  out.put(total_length_);
}

void TextIndex::load_snapshot(SnapshotReader& in) {
  get_array(in, terms_.keys);
  get_array(in, terms_.lists);
  uint64_t lists = in.get<uint64_t>();
  // There can be no more lists than term keys, nor more sizes than the bytes left allow. The sizes
  // stay in the reader's buffer and are read with memcpy, which makes no alignment assumption.
  if (lists > terms_.keys.size() || lists > in.remaining() / sizeof(uint32_t)) throw SnapshotTorn{};
  const char* sizes = in.take(lists * sizeof(uint32_t));
  uint64_t postings = in.get<uint64_t>();
  if (postings > in.remaining() / sizeof(Posting)) throw SnapshotTorn{};
  // loaded_ owns the postings. Every PostingList below points into it, so loaded_ must outlive the
  // lists and never be reallocated under them.
  loaded_ = LargeBuffer(postings * sizeof(Posting));
  if (postings) std::memcpy(loaded_.data(), in.take(postings * sizeof(Posting)), postings * sizeof(Posting));
  const Posting* next = static_cast<const Posting*>(loaded_.data());
  uint64_t left = postings;
  lists_.grow_to(lists);
  for (uint64_t i = 0; i < lists; ++i) {
    uint32_t n;
    std::memcpy(&n, sizes + i * sizeof n, sizeof n);
    // Each list must fit in the postings left: sizes 3 and 5 against 8 postings pass, while 9
    // postings leave 1 over and fail below.
    if (n > left) throw SnapshotTorn{};
    lists_[i] = PostingList(next, n);
    next += n;
    left -= n;
  }
  if (left != 0) throw SnapshotTorn{};
  in.array(bounds_);
  in.array(doc_length_);
  total_length_ = in.get<uint64_t>();
  // Keys and lists must pair up, with one bound per list. The key count must be a power of two or
  // zero: 8 & 7 is 0 and passes, 12 & 11 is 8 and throws.
  if (terms_.keys.size() != terms_.lists.size() || bounds_.size() != lists_.size() ||
      (terms_.keys.size() & (terms_.keys.size() - 1)) != 0)
    throw SnapshotTorn{};
}

// Returns the offset where the tenants section begins. The records section ends there, and
// load_records requires its reader to be used up exactly.
uint64_t Catalog::save_snapshot(SnapshotWriter& out) {
  move_ids(old_slots_.size());
  out.put<uint32_t>(static_cast<uint32_t>(tag_names_.size()));
  for (const std::string& tag : tag_names_) out.text(tag);
  // The count includes slot 0, which is never written. load_records requires it to equal max_seq +
  // 1.
  out.put<uint64_t>(records_.size());
  for (size_t seq = 1; seq < records_.size(); ++seq) {
    // A presence byte for each sequence number, followed by the record only when it exists.
    out.put<uint8_t>(records_[seq].exists() ? 1 : 0);
    if (records_[seq].exists()) put_record(out, records_[seq]);
  }
  put_array(out, id_slots_);
  out.put<uint64_t>(ids_);
  out.put<uint64_t>(waiting_children_.size());
  for (const auto& [parent, children] : waiting_children_) {
    out.text(parent);
    out.array(children);
  }
  const uint64_t tenants_at = out.written();
  out.put<uint64_t>(by_tenant_name_.size());
  // For each tenant: index, name, the three doc arrays, chain_head raw, idempotency keys, live
  // counts, then the text index.
  for_each_tenant([&](TenantState& t) {
    out.put<uint32_t>(t.index);
    out.text(t.name);
    out.array(t.docs);
    out.array(t.doc_ts);
    out.array(t.doc_flags);
    // chain_head carries no length: the loader copies its own chain_head.size() bytes, so both
    // sides must agree on that size.
    out.bytes(t.chain_head.data(), t.chain_head.size());
    out.put<uint64_t>(t.idempotency.size());
    for (const auto& [key, seq] : t.idempotency) {
      out.text(key);
      out.put<uint32_t>(seq);
    }
    out.put<uint64_t>(t.live);
    out.put<uint64_t>(t.live_roots);
    t.text.save_snapshot(out);
  });
  return tenants_at;
}

void Catalog::load_snapshot(SnapshotReader& records, SnapshotReader& tenants, uint32_t max_seq) {
  // The parts share nothing they write: the records' thread reads the
  // tenants table only to check a record's tenant exists.
  std::future<void> other = std::async(std::launch::async, [&] { load_tenants(tenants); });
  try {
    load_records(records, max_seq);
  } catch (...) {
    // If both sides fail, wait() drops the tenant error so the records error propagates. The wait
    // still ends the thread before the references its lambda captured go away.
    other.wait();
    throw;
  }
  // get() rethrows any failure from load_tenants.
  other.get();
}

void Catalog::load_records(SnapshotReader& in, uint32_t max_seq) {
  uint32_t tags = in.get<uint32_t>();
  for (uint32_t i = 0; i < tags; ++i) intern_tag(in.text());
  uint64_t records = in.get<uint64_t>();
  // Slot 0 is unused, so max_seq 10 expects 11.
  if (records != uint64_t{max_seq} + 1) throw SnapshotTorn{};
  records_.grow_to(records);
  for (size_t seq = 1; seq < records; ++seq) {
    if (in.get<uint8_t>() == 0) continue;  // a gap in the sequence numbers
    RecordMeta& r = records_[seq];
    get_record(in, r);
    // A record whose tenant is missing from the tenants table makes the snapshot foreign.
    if (r.tenant >= tenants_.size() || !tenants_[r.tenant]) throw SnapshotTorn{};
  }
  get_array(in, id_slots_);
  ids_ = in.get<uint64_t>();
  // The slot count must be a power of two and nonzero; the explicit check is needed because 0 & (0
  // - 1) is 0.
  if (id_slots_.empty() || (id_slots_.size() & (id_slots_.size() - 1)) != 0) throw SnapshotTorn{};
  uint64_t waiting = in.get<uint64_t>();
  for (uint64_t i = 0; i < waiting; ++i) {
    std::string parent = in.text();
    in.array(waiting_children_[parent]);
  }
  // Leftover bytes mean this section is not the one written, so the snapshot is refused.
  if (in.remaining() != 0) throw SnapshotTorn{};
}

void Catalog::load_tenants(SnapshotReader& in) {
  uint64_t tenants = in.get<uint64_t>();
  for (uint64_t i = 0; i < tenants; ++i) {
    uint32_t index = in.get<uint32_t>();
    // The tenants table is the truth: a tenant it does not name as the
    // snapshot does makes the snapshot foreign.
    if (index >= tenants_.size() || !tenants_[index] || tenants_[index]->name != in.text()) throw SnapshotTorn{};
    TenantState& t = *tenants_[index];
    in.array(t.docs);
    in.array(t.doc_ts);
    in.array(t.doc_flags);
    // chain_head has a fixed size, copied raw with no length before it.
    std::memcpy(t.chain_head.data(), in.take(t.chain_head.size()), t.chain_head.size());
    uint64_t keys = in.get<uint64_t>();
    for (uint64_t k = 0; k < keys; ++k) {
      std::string key = in.text();
      // A key repeated in the snapshot keeps its last sequence number.
      t.idempotency[std::move(key)] = in.get<uint32_t>();
    }
    t.live = in.get<uint64_t>();
    t.live_roots = in.get<uint64_t>();
    t.text.load_snapshot(in);
    // The three doc arrays and the text index must all cover the same number of docs.
    if (t.doc_ts.size() != t.docs.size() || t.doc_flags.size() != t.docs.size() || t.text.size() != t.docs.size())
      throw SnapshotTorn{};
  }
  if (in.remaining() != 0) throw SnapshotTorn{};
}

}  // namespace velk
