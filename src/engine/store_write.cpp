// Writing a record: validate, analyze and embed outside the lock, then under
// the exclusive lock stamp it (event id, clock, chain hash), commit it, and
// only after the commit bring the catalog and the feature log up to date.
#include <algorithm>
#include <chrono>
#include <cmath>
#include <thread>

#include "core/errors.h"
#include "engine/engine_errors.h"
#include "engine/long_lists.h"
#include "engine/payload_text.h"
#include "engine/store.h"
#include "engine/string_list_codec.h"

namespace velk {
namespace {

// Used when no importance is given or it is NaN.
constexpr double kDefaultImportance = 0.5;
// One MiB: the most text stage_list puts into a single commit.
constexpr size_t kStagedBytesPerCommit = size_t{1} << 20;

// The NaN test comes first because min and max would not clamp it; e.g. 1.7 gives 1.0, -0.2 gives
// 0.0, NaN gives 0.5.
double clamp_importance(const std::optional<double>& hint) {
  if (!hint || std::isnan(*hint)) return kDefaultImportance;
  return std::min(1.0, std::max(0.0, *hint));
}

// The lists as the database will give them back, so the chain hash computed
// now matches the one a later verification computes from the stored text.
std::vector<std::string> as_stored(const std::vector<std::string>& items) {
  return decode_string_list(encode_string_list(items));
}

}  // namespace

void Store::check_open() const {
  if (closed_.load()) throw engine_error::store_closed();
}

// Waiting in the writer queue first lets writers that queued earlier take the lock before this
// reader; open is checked again once the lock is held.
std::shared_lock<std::shared_mutex> Store::read_slice() {
  writers_.wait_turn();
  std::shared_lock lock(mu_);
  check_open();
  return lock;
}

std::unique_lock<std::shared_mutex> Store::write_slice() {
  writers_.wait_turn();
  std::unique_lock lock(mu_);
  check_open();
  return lock;
}

// Validation, list normalisation, feature analysis and long-list staging all run before the lock
// is taken; only stamping and the commit happen under it.
std::string Store::write(const WriteInput& raw) {
  check_open();
  require_scope(raw.scope);
  require_mem_type(raw.mem_type);
  if (raw.tenant.empty()) throw ValueError("tenant_id must not be empty");
  WriteInput in = raw;
  in.tags = as_stored(raw.tags);
  // caused_by is encoded once so its encoded length decides whether it is long, and the decoded
  // form is what gets hashed and stored.
  const std::string caused_by = encode_string_list(raw.caused_by);
  in.caused_by = decode_string_list(caused_by);
  // An empty idempotency key is treated as no key.
  if (in.idempotency_key && in.idempotency_key->empty()) in.idempotency_key.reset();
  DocFeatures features = features_of(in.payload, in.tags);
  std::optional<WriteLists> lists;
  // Only a long caused_by list is staged ahead; short lists are encoded inside insert_record.
  if (is_long_list(caused_by)) lists.emplace(prepare_lists(in));
  std::unique_lock lock(mu_, std::defer_lock);
  {
    // The Waiting guard keeps this writer in the queue only until the exclusive lock is acquired.
    WriterQueue::Waiting queued(writers_);
    lock.lock();
  }
  // The wait releases mu_ while the tenant is being imported and retakes it before testing again.
  import_done_.wait(lock, [&] { return !importing_.count(in.tenant); });
  // Close may have run while this call waited, so open is checked again.
  check_open();
  return write_locked(in, features, embedder_ != nullptr, {}, lists ? &*lists : nullptr);
}

// A key already used in this tenant returns the first record's event id when the stored payload is
// identical and throws when it differs; no sequence number is consumed either way.
std::optional<std::string> Store::repeated_write(const TenantState* t, const WriteInput& in) {
  if (!t || !in.idempotency_key) return std::nullopt;
  auto it = t->idempotency.find(*in.idempotency_key);
  if (it == t->idempotency.end()) return std::nullopt;
  const RecordMeta& first = catalog_.record(it->second);
  if (payload_of(*db_, it->second) != in.payload)
    throw engine_error::idempotency_conflict("idempotency key '" + *in.idempotency_key +
                                             "' was already used for event " + first.event_id +
                                             " with a different payload");
  return first.event_id;
}

Store::WriteLists Store::prepare_lists(const WriteInput& in) {
  WriteLists out;
  // The event id is chosen here so the lists' chain part can include it; stamp reuses it.
  out.event_id = new_uuid_v4();
  if (settings_.chain_hash)
    out.chain_part = canonical_lists_part(ChainFields{out.event_id, in.tenant, in.scope, in.mem_type, in.payload,
                                                      &in.tags, &in.caused_by, 0.0, "", 0, 0, std::nullopt});
  out.tags = encode_string_list(in.tags);
  out.caused_by = encode_string_list(in.caused_by);
  // A long encoded list is written into staged parts, and the record keeps only a marker naming
  // the staged id and the text's length.
  if (is_long_list(out.caused_by)) {
    stage_list(out.caused_by, out.staged);
    out.caused_by = list_marker(out.staged.id, out.caused_by.size());
  }
  // Looked up a slice at a time under the shared lock: an id once in the
  // catalog keeps its sequence number and its tenant, so what is found
  // stays true.
  ParentLookup& found = out.parents;
  // i carries over between slices, so the lookup resumes where the previous hold of the lock
  // stopped.
  for (size_t i = 0; i < in.caused_by.size();) {
    std::shared_lock lock = read_slice();
    if (const TenantState* t = catalog_.tenant(in.tenant)) found.tenant = t->index;
    for (LockSlice slice; i < in.caused_by.size() && !slice.over(); ++i) {
      // While the tenant is absent from the catalog every parent is unknown; a parent found in
      // another tenant is neither linked nor listed as unknown.
      const uint32_t p = found.tenant ? catalog_.find(in.caused_by[i]) : 0;
      if (p == 0)
        found.unknown.push_back(static_cast<uint32_t>(i));
      else if (catalog_.record(p).tenant == found.tenant)
        found.linked.push_back(p);
    }
  }
  return out;
}

// Between the commits of a long run of writes: waits, holding the lock only
// to look, while the background checkpoint is far behind the log.
void Store::wait_for_log_copy() {
  for (;;) {
    {
      std::shared_lock lock = read_slice();
      if (!db_->log_copy_behind()) return;
    }
    // Polls every millisecond, holding no lock while asleep.
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
}

// A commit writes its pages to the log and may checkpoint it, both under
// the lock: each takes a few parts at most.
void Store::stage_list(std::string_view text, StagedList& staged) {
  // The part size is read once, so a list is split at one size throughout.
  const size_t part_bytes = list_part_bytes.load();
  int64_t part = 0;
  for (size_t at = 0; at < text.size();) {
    wait_for_log_copy();
    std::unique_lock lock = write_slice();
    Transaction tx(*db_);
    // The list row is created in the first transaction, and store is set so the destructor can
    // drop the parts if no record takes them.
    if (staged.id == 0) {
      staged.id = new_long_list(*db_);
      staged.store = this;
    }
    // Each commit covers at most one MiB and ends sooner when the slice runs out; e.g. 2.5 MiB of
    // text needs at least three commits.
    const size_t end = std::min(text.size(), at + kStagedBytesPerCommit);
    for (LockSlice slice; at < end && !slice.over(); at += part_bytes)
      add_list_part(*db_, staged.id, part++, text.substr(at, std::min(part_bytes, end - at)));
    tx.commit();
  }
}

void Store::drop_staged_list(int64_t id) {
  for (bool gone = false; !gone;) {
    std::unique_lock lock = write_slice();
    // Stops once the list is no longer pending, as when a record has taken ownership of it.
    if (!list_pending(*db_, id)) return;
    Transaction tx(*db_);
    // Parts are dropped one per call until none remain or the slice ends, then committed before
    // the lock is released.
    for (LockSlice slice; !gone && !slice.over();) gone = drop_list_parts(*db_, id, 1);
    tx.commit();
  }
}

Store::StagedList::~StagedList() {
  // An id of 0 means nothing was staged.
  if (id == 0) return;
  try {
    store->drop_staged_list(id);
  } catch (...) {
    // The list stays pending, and the next open removes it.
  }
}

// Runs under the exclusive lock, so sequence numbers, clock ticks and chain links follow commit
// order.
Store::Stamp Store::stamp(const TenantState* t, const WriteInput& in, const WriteLists* lists) {
  Stamp s;
  s.event_id = lists ? lists->event_id : new_uuid_v4();
  s.seq = next_seq();
  s.hlc = clock_.tick();
  s.ts = hlc_wall_ms(s.hlc);
  s.importance = clamp_importance(in.importance);
  s.payload_chars = static_cast<uint32_t>(count_code_points(in.payload));
  if (settings_.chain_hash) {
    ChainFields fields{s.event_id,    in.tenant,    in.scope, in.mem_type, in.payload, &in.tags,
                       &in.caused_by, s.importance, in.actor, s.ts,        s.hlc,      std::nullopt};
    if (in.idempotency_key) fields.idempotency_key = *in.idempotency_key;
    // The first record of a tenant not yet in the catalog chains from an all-zero digest.
    s.prev = t ? t->chain_head : Digest{};
    s.hash = lists ? chain_hash(s.prev, lists->chain_part, fields) : chain_hash(s.prev, fields);
  }
  return s;
}

uint32_t Store::insert_record(const TenantState* t, const WriteInput& in, const Stamp& s, bool embedded,
                              const WriteLists* lists) {
  // For a new tenant the index comes from the tenants row inserted in the same transaction.
  uint32_t tenant_index = t ? t->index : 0;
  std::string tags, caused_by;
  if (!lists) {
    tags = encode_string_list(in.tags);
    caused_by = encode_string_list(in.caused_by);
  }
  if (!t) {
    db_->prepare("INSERT INTO tenants(name, created_ms) VALUES(?, ?)")
        .bind(1, std::string_view(in.tenant))
        .bind(2, s.ts)
        .run();
    tenant_index = static_cast<uint32_t>(db_->last_insert_rowid());
  }
  Statement& insert = db_->prepare(
      "INSERT INTO records(seq, event_id, tenant_idx, scope, mem_type, payload, payload_chars, tags, "
      "caused_by, importance, actor, ts_ms, hlc, idempotency_key, chain_hash, embedded, "
      "importance_now, chain_prev) VALUES(?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?)");
  insert.bind(1, int64_t{s.seq})
      .bind(2, std::string_view(s.event_id))
      .bind(3, int64_t{tenant_index})
      .bind(4, std::string_view(in.scope))
      .bind(5, std::string_view(in.mem_type))
      .bind(6, std::string_view(in.payload))
      .bind(7, int64_t{s.payload_chars})
      .bind(8, std::string_view(lists ? lists->tags : tags))
      .bind(9, std::string_view(lists ? lists->caused_by : caused_by))
      .bind(10, s.importance)
      .bind(11, std::string_view(in.actor))
      .bind(12, s.ts)
      .bind(13, s.hlc)
      .bind_blob(15, s.hash.data(), settings_.chain_hash ? s.hash.size() : 0)
      .bind(16, int64_t{embedded ? 1 : 0})
      .bind(17, s.importance);
  if (settings_.chain_hash) insert.bind_blob(18, s.prev.data(), s.prev.size());
  if (in.idempotency_key) insert.bind(14, std::string_view(*in.idempotency_key));
  insert.run();
  // Taking ownership in the same transaction means a commit leaves the list not pending, so the
  // StagedList destructor's drop finds nothing to remove.
  if (lists && lists->staged.id) own_long_list(*db_, lists->staged.id);
  return tenant_index;
}

void Store::catalog_record(uint32_t tenant_index, const WriteInput& in, const Stamp& s,
                           const DocFeatures& features, bool embedded, const WriteLists* lists) {
  // Runs only after the commit, so a failed commit leaves the catalog untouched.
  TenantState* t = catalog_.tenant(in.tenant);
  if (!t) t = &catalog_.add_tenant(in.tenant, tenant_index, dim_);
  if (!t->graph && settings_.hnsw && embedder_) t->graph = std::make_unique<HnswGraph>(dim_);
  RecordMeta r;
  r.event_id = s.event_id;
  r.tenant = tenant_index;
  // doc is the record's position in the tenant's docs vector, filled two steps below.
  r.doc = static_cast<uint32_t>(t->docs.size());
  r.scope = *parse_scope(in.scope);
  r.mem_type = *parse_mem_type(in.mem_type);
  r.embedded = embedded;
  r.importance = static_cast<float>(s.importance);
  r.ts_ms = s.ts;
  r.hlc = s.hlc;
  r.payload_chars = s.payload_chars;
  for (const std::string& tag : in.tags) {
    r.tags.push_back(catalog_.intern_tag(tag));
    r.pinned_tag = r.pinned_tag || tag == kPinTag;
  }
  t->docs.push_back(s.seq);
  t->doc_ts.push_back(s.ts);
  catalog_.add(s.seq, std::move(r), in.caused_by, lists ? &lists->parents : nullptr);
  // The chain head moves only after the commit, so the next stamp chains from a record that is
  // stored.
  if (settings_.chain_hash) t->chain_head = s.hash;
  if (in.idempotency_key) t->idempotency[*in.idempotency_key] = s.seq;
  index_record(*t, s.seq, features);
}

std::string Store::write_locked(const WriteInput& in, const DocFeatures& features, bool embedded,
                                const std::function<void()>& in_transaction, const WriteLists* lists) {
  // Checked here too because write_locked is also called directly by other writers, such as
  // summaries.
  if (importing_.count(in.tenant))
    throw ValueError("tenant " + in.tenant + " is being imported; write to it once the import is done");
  const TenantState* t = catalog_.tenant(in.tenant);
  if (std::optional<std::string> first = repeated_write(t, in)) return *first;
  Stamp s = stamp(t, in, lists);
  Transaction tx(*db_);
  uint32_t tenant_index = insert_record(t, in, s, embedded, lists);
  // The callback's changes commit or roll back together with the record.
  if (in_transaction) in_transaction();
  tx.commit();
  catalog_record(tenant_index, in, s, features, embedded, lists);
  features_->append(s.seq, features);
  ++writes_;
  return s.event_id;
}

}  // namespace velk
