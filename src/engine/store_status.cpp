// The store's counters, and its orderly close.
#include <sys/stat.h>

#include "engine/numbers.h"
#include "engine/schema.h"
#include "engine/store.h"

namespace velk {
namespace {

// A path that cannot be stat'ed reports 0 bytes, so an absent log file shows as zero rather than
// failing the call.
int64_t file_size(const std::string& path) {
  struct stat st;
  return stat(path.c_str(), &st) == 0 ? static_cast<int64_t>(st.st_size) : 0;
}

}  // namespace

// Open is checked before and after taking the shared lock, since close can take the exclusive lock
// while this call waits for it.
Object Store::stats() {
  check_open();
  std::shared_lock lock(mu_);
  check_open();
  uint64_t total = 0, live = 0, roots = 0, deleted = 0, revoked = 0, superseded = 0, pinned = 0;
  // Sequence numbers may have gaps, which has() skips; total counts every catalogued record,
  // deleted ones included.
  for (uint32_t seq = 1; seq <= catalog_.max_seq(); ++seq) {
    if (!catalog_.has(seq)) continue;
    const RecordMeta& r = catalog_.record(seq);
    ++total;
    deleted += r.deleted;
    revoked += r.revoked;
    // Deleted and revoked are counted over all records, but superseded and pinned only over
    // records not deleted.
    superseded += !r.deleted && r.superseded_at_ms != 0;
    pinned += !r.deleted && r.pinned();
  }
  // Live and root counts come from each tenant's own counters rather than from the walk above.
  catalog_.for_each_tenant([&](const TenantState& t) {
    live += t.live;
    roots += t.live_roots;
  });
  int64_t db_bytes = file_size(files_.database());
  int64_t wal_bytes = file_size(files_.database() + "-wal");
  Object o;
  o.set("total_events", static_cast<int64_t>(total));
  o.set("causal_roots", static_cast<int64_t>(roots));
  o.set("tenants", static_cast<int64_t>(catalog_.tenant_count()));
  o.set("live_events", static_cast<int64_t>(live));
  o.set("deleted_events", static_cast<int64_t>(deleted));
  o.set("revoked_events", static_cast<int64_t>(revoked));
  o.set("superseded_events", static_cast<int64_t>(superseded));
  o.set("pinned_events", static_cast<int64_t>(pinned));
  o.set("distinct_tags", static_cast<int64_t>(catalog_.tag_count()));
  o.set("embedder", embedder_ ? Value(embedder_->id()) : Value("none"));
  o.set("embedding_dim", static_cast<int64_t>(dim_));
  // Without an embedder the vector index reports "none" whatever the hnsw setting says.
  o.set("vector_index", !embedder_ ? "none" : settings_.hnsw ? "hnsw" : "exact");
  o.set("lexical_index", "bm25");
  o.set("durability", settings_.full_sync ? "full" : "normal");
  o.set("chain_hash", settings_.chain_hash);
  o.set("writes", static_cast<int64_t>(writes_.load()));
  o.set("recalls", static_cast<int64_t>(recalls_.load()));
  o.set("queries", static_cast<int64_t>(queries_.load()));
  o.set("lookups", static_cast<int64_t>(lookups_.load()));
  o.set("features_rebuilt_at_open", static_cast<int64_t>(features_rebuilt_));
  o.set("open_ms", rounded(open_seconds_ * 1000.0, 1));
  o.set("opened_at_ms", opened_ms_);
  o.set("hlc_high_water_packed", clock_.high_water());
  o.set("schema_version", static_cast<int64_t>(kSchemaVersion));
  o.set("db_bytes", db_bytes);
  o.set("wal_bytes", wal_bytes);
  o.set("data_dir", files_.dir);
  // The names that dashboards of LSM-style stores read, each with the nearest
  // meaning this store has (README, "Engine statistics"): there is no
  // SSTable, and each tenant is a partition with indexes of its own.
  o.set("record_count", static_cast<int64_t>(live));
  // record_count carries the live count while total_records carries every catalogued record.
  o.set("total_records", static_cast<int64_t>(total));
  o.set("partition_count", static_cast<int64_t>(catalog_.tenant_count()));
  o.set("sstable_count", int64_t{0});
  // These copy values already set above, so they must stay after the "embedder" and "vector_index"
  // entries.
  o.set("embedder_model_id", o["embedder"]);
  o.set("vector_index_strategy", o["vector_index"]);
  o.set("skill_recalls", static_cast<int64_t>(skill_recalls_.load()));
  o.set("summaries_written", static_cast<int64_t>(summaries_written_.load()));
  o.set("skill_detections", static_cast<int64_t>(skill_detections_.load()));
  o.set("introspections", static_cast<int64_t>(introspections_.load()));
  return o;
}

// The exclusive lock waits out readers and writers in flight; exchange makes every call after the
// first return at once.
void Store::close() {
  std::unique_lock lock(mu_);
  if (closed_.exchange(true)) return;
  // Saving derived indexes is best effort: what is not saved is rebuilt.
  // Once the store's files are gone, their paths may belong to another store.
  try {
    // Graphs are saved only while the store's files are in place, and any failure is swallowed so
    // close goes on.
    if (files_in_place()) {
      catalog_.for_each_tenant([&](const TenantState& t) {
        if (t.graph) t.graph->save(files_.hnsw(t.index));
      });
    }
  } catch (...) {
  }
  try {
    // save_snapshot itself returns without writing when the catalog's last sequence differs from
    // the database's.
    if (db_ && files_in_place()) save_snapshot();
  } catch (...) {
  }
  if (features_) features_->sync();
  if (db_) {
    try {
      // A failure to truncate the log is ignored; the database handle is released either way.
      db_->truncate_log();
    } catch (...) {
    }
    db_.reset();
  }
  features_.reset();
  // lock_ is released last, after the database and feature log handles are gone.
  lock_.reset();
}

}  // namespace velk
