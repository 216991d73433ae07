// The in-memory picture of a store, rebuilt from the records at open and
// kept in step with every committed change: each record's metadata, the
// id, tag and causal maps, and per tenant its documents with their lexical
// and vector indexes. Payloads stay in the database.
#pragma once

#include <array>
#include <cstdint>
#include <deque>
#include <memory>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "engine/block_array.h"
#include "engine/grow_array.h"
#include "engine/chain_hash.h"
#include "engine/event_id.h"
#include "engine/id_list.h"
#include "engine/large_buffer.h"
#include "engine/record_kinds.h"
#include "engine/snapshot_io.h"
#include "engine/text_index.h"
#include "engine/vector_index.h"

namespace velk {

// Importance at or above this pins a record, as does the tag "pinned".
inline constexpr float kPinImportance = 0.95f;
inline constexpr const char* kPinTag = "pinned";

struct RecordMeta {
  // Ordered to leave little padding: a store holds a million of these.
  EventId event_id;
  uint32_t tenant = 0;         // 0: no record has this sequence number
  uint32_t doc = 0;            // the record's number within its tenant
  float importance = 0.5f;     // current, after feedback and replay
  uint32_t superseded_by = 0;  // sequence number of the newer record
  uint32_t payload_chars = 0;
  Scope scope = Scope::Workspace;
  MemType mem_type = MemType::LongTerm;
  bool deleted = false;
  bool revoked = false;
  bool embedded = false;
  bool pinned_tag = false;
  bool names_parents = false;  // caused_by is not empty (known ids or not)
  int64_t ts_ms = 0;
  int64_t hlc = 0;
  int64_t deleted_at_ms = 0;
  int64_t superseded_at_ms = 0;  // 0: current
  int64_t last_replayed_ms = 0;
  IdList tags;      // tag ids
  IdList parents;   // sequence numbers of stored parents
  IdList children;  // sequence numbers of records naming this one

  bool exists() const { return tenant != 0; }
  bool pinned() const { return pinned_tag || importance >= kPinImportance; }
  // Current: neither deleted nor superseded.
  bool current() const { return !deleted && superseded_at_ms == 0; }
  // As the store stood at `as_of_ms`: written by then and not yet replaced.
  bool visible_at(int64_t as_of_ms) const {
    return !deleted && ts_ms <= as_of_ms && (superseded_at_ms == 0 || superseded_at_ms > as_of_ms);
  }
};

// TenantState::doc_flags bit: the record is deleted or superseded.
inline constexpr uint8_t kHidden = 1;

struct SignalWeights {
  double similarity = 0.60;
  double recency = 0.10;
  double causal_proximity = 0.10;
  double importance = 0.10;
  double tag_overlap = 0.10;
};

// A record's caused_by looked up before the lock, a slice at a time (a
// record may name a million parents): the stored parents of its tenant in
// order, and the positions in caused_by of the ids not found then, looked up
// again. A parent of another tenant is left out, as add() leaves it.
struct ParentLookup {
  uint32_t tenant = 0;  // the tenant looked up for; 0 when it did not exist yet
  std::vector<uint32_t> linked;
  std::vector<uint32_t> unknown;
};

struct TenantState {
  TenantState(std::string name, uint32_t index, int dim)
      : name(std::move(name)), index(index), vectors(dim) {}

  std::string name;
  uint32_t index;                  // the tenant's row in the tenants table
  GrowArray<uint32_t> docs;       // doc number -> sequence number
  GrowArray<int64_t> doc_ts;      // doc number -> write time, never decreasing
  GrowArray<uint8_t> doc_flags;   // doc number -> kHidden when not current
  TextIndex text;
  FlatVectors vectors;
  std::unique_ptr<HnswGraph> graph;                       // only with the hnsw setting
  Digest chain_head{};                                    // hash of the newest record
  std::unordered_map<std::string, uint32_t> idempotency;  // key -> sequence number
  SignalWeights weights;
  std::deque<int64_t> replay_cycles_ms;  // recent replay cycles, for the rate limit
  uint64_t live = 0;                     // records not deleted
  uint64_t live_roots = 0;               // live records naming no parent
};

class Catalog {
 public:
  // Room in the id map for records up to this sequence number, so an open
  // does not rehash.
  void reserve(uint32_t max_seq);
  RecordMeta& record(uint32_t seq) { return records_[seq]; }
  const RecordMeta& record(uint32_t seq) const { return records_[seq]; }
  bool has(uint32_t seq) const { return seq < records_.size() && records_[seq].exists(); }
  uint32_t max_seq() const { return static_cast<uint32_t>(records_.size()) - 1; }
  // The sequence number of an event id, or 0.
  uint32_t find(const std::string& event_id) const;

  TenantState* tenant(const std::string& name);
  const TenantState* tenant(const std::string& name) const;
  TenantState& tenant_at(uint32_t index) { return *tenants_[index]; }
  const TenantState& tenant_at(uint32_t index) const { return *tenants_[index]; }
  TenantState& add_tenant(const std::string& name, uint32_t index, int dim);
  size_t tenant_count() const { return by_tenant_name_.size(); }
  template <typename F>
  void for_each_tenant(F f) const {
    for (const auto& t : tenants_)
      if (t) f(static_cast<const TenantState&>(*t));
  }
  template <typename F>
  void for_each_tenant(F f) {
    for (auto& t : tenants_)
      if (t) f(*t);
  }

  // The id of a tag text, or -1 when no record carries it.
  int64_t find_tag(const std::string& tag) const;
  uint32_t intern_tag(const std::string& tag);
  const std::string& tag_name(uint32_t id) const { return tag_names_[id]; }
  size_t tag_count() const { return tag_names_.size(); }

  // Adds a record's metadata under its sequence number and wires its causal
  // links: to the parents already stored, and from any stored children that
  // named it before it existed. `found`, when given for the record's
  // tenant, holds caused_by looked up earlier: an id keeps its number once
  // indexed, so only those not found are looked up again.
  void add(uint32_t seq, RecordMeta meta, const std::vector<std::string>& caused_by,
           const ParentLookup* found = nullptr);

  // Counts a record leaving the live set (soft delete or revocation).
  void mark_deleted(uint32_t seq, int64_t at_ms, bool revoked);
  void mark_superseded(uint32_t seq, int64_t at_ms, uint32_t by);
  // Makes a superseded record current again (its replacement was rolled back).
  void clear_superseded(uint32_t seq);

  // The snapshot form of all the above but each tenant's vectors, graph,
  // weights and replay cycles (catalog_snapshot.cpp). load_snapshot wants
  // an empty catalog holding the tenants of the tenants table and records up
  // to `max_seq`, and throws SnapshotTorn on anything it cannot take whole;
  // it reads whatever it is given within those bounds, checked or not.
  //
  // The form has two parts: the records, then the tenants (their document
  // arrays and text indexes, most of the bytes). save_snapshot returns where
  // in `out` the second starts, and load_snapshot reads the two, `records`
  // and `tenants`, each to its end, on two threads.
  uint64_t save_snapshot(SnapshotWriter& out);
  void load_snapshot(SnapshotReader& records, SnapshotReader& tenants, uint32_t max_seq);

 private:
  // Event id -> sequence number: open addressing over sequence numbers (0:
  // empty), keyed by the ids the records already hold, so a million ids
  // cost four bytes a slot rather than a node and a second copy each.
  //
  // The table doubles as it fills; the ids of the old table move over a few
  // slots at every id added after, never all at once under the write lock
  // (a million ids take some 400 ms). Until they have all moved, an id not
  // in the new table is looked for in the old.
  size_t id_position(const ZeroedArray<uint32_t>& slots, std::string_view event_id) const;
  void index_id(uint32_t seq);
  // The two parts of load_snapshot.
  void load_records(SnapshotReader& in, uint32_t max_seq);
  void load_tenants(SnapshotReader& in);
  // Links the record `seq` (not yet stored, its metadata `meta`) to one parent.
  void link_parent(uint32_t seq, RecordMeta& meta, const std::string& parent);
  void grow_ids(size_t slots);
  // Moves up to `count` slots of the old table into the new.
  void move_ids(size_t count);

  // Blocks of 4 MiB (29,000 records): a million records grow without
  // copying under the write lock.
  BlockArray<RecordMeta, size_t{4} << 20> records_{1};
  ZeroedArray<uint32_t> id_slots_;  // zeros until written: a new table costs no fill
  ZeroedArray<uint32_t> old_slots_;  // the table before the last doubling, while its ids move
  size_t moved_ = 0;                 // old slots moved so far
  size_t ids_ = 0;
  std::unordered_map<std::string, std::vector<uint32_t>> waiting_children_;  // unknown parent id -> children
  std::vector<std::unique_ptr<TenantState>> tenants_;
  std::unordered_map<std::string, uint32_t> by_tenant_name_;
  std::vector<std::string> tag_names_;
  std::unordered_map<std::string, uint32_t> tag_ids_;
};

}  // namespace velk
