// The engine behind OndrelDB: one open store. The SQLite database holds the
// truth (records and every change to them); the catalog and the feature log
// are derived from it. Writers hold the store's lock exclusively, readers
// share it, so a reader always sees the database and the catalog at the same
// committed state.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <shared_mutex>
#include <string>
#include <vector>

#include "core/value.h"
#include "engine/catalog.h"
#include "engine/embedder.h"
#include "engine/feature_log.h"
#include "engine/ids_and_clock.h"
#include "engine/memory_requests.h"
#include "engine/sqlite_db.h"
#include "engine/store_files.h"
#include "engine/store_lock.h"

namespace velk {

struct StoreSettings {
  bool hnsw = false;
  std::string embedding;     // embedder name; empty: the default
  bool full_sync = true;     // synchronous=FULL; false: NORMAL (survives a process crash only)
};

// A record of a recall's answer with its signals, before the token budget.
struct RankedRecord {
  uint32_t seq = 0;
  double similarity = 0.0;
  double recency = 0.0;
  double causal = 0.0;
  double importance = 0.0;
  double tag = 0.0;
  double score = 0.0;
  bool pinned = false;
};

// One candidate of a replay plan.
struct ReplayCandidate {
  uint32_t seq;
  double score;
  std::string subject;
  int64_t idle_ms;  // since the record was written or last rehearsed
};

class Store;

// A reader connection borrowed from the store's pool for one call.
class ReaderLease {
 public:
  ReaderLease(Store* store, std::unique_ptr<SqliteDb> db) : store_(store), db_(std::move(db)) {}
  ReaderLease(ReaderLease&& other) noexcept = default;
  ~ReaderLease();
  SqliteDb& operator*() { return *db_; }

 private:
  Store* store_;
  std::unique_ptr<SqliteDb> db_;
};

class Store {
 public:
  Store(const std::string& data_dir, const StoreSettings& settings);
  ~Store();

  std::string write(const WriteInput& in);
  List recall(const RecallInput& in);
  List query(const std::string& tenant, const std::optional<std::string>& scope, int64_t limit);
  Value get_scoped(const std::string& event_id, const std::string& tenant);
  int64_t soft_delete(const std::string& event_id);
  int64_t supersede(const std::string& old_id, const std::string& new_id);
  Value revoke(const std::string& event_id);
  std::string recall_epistemic(const EpisodicInput& in);
  std::string select_replay_candidates(const ReplayInput& in);
  std::string run_replay_cycle(const ReplayInput& in);
  std::string recall_feedback(const FeedbackInput& in);
  Object stats();
  // Waits for running calls, saves the derived indexes, checkpoints the
  // log and releases the store. Later calls fail with StoreClosedError.
  void close();

 private:
  friend class ReaderLease;

  // Open.
  void open_database();
  void load_tenants();
  void load_records();
  void load_features();
  void load_weights();
  void load_graphs();

  // Write path pieces (exclusive lock held).
  TenantState& tenant_for_write(const std::string& name);
  // Writes one record; `in_transaction` runs inside its transaction, for
  // changes that must commit together with it.
  std::string write_locked(const WriteInput& in, const DocFeatures& features, bool embedded,
                           const std::function<void()>& in_transaction = {});
  void index_record(TenantState& t, uint32_t seq, const DocFeatures& features);
  void log_event(uint32_t seq, const char* kind, int64_t at_ms, int64_t hlc, const std::string& detail);
  void set_importance(uint32_t seq, float importance, int64_t at_ms, int64_t hlc, const char* why);

  // Reading.
  ReaderLease lease_reader();
  std::unique_ptr<SqliteDb> borrow_reader();
  void return_reader(std::unique_ptr<SqliteDb> db);
  std::string payload_of(SqliteDb& db, uint32_t seq);
  Object record_value(SqliteDb& db, uint32_t seq);
  DocFeatures features_of(const std::string& payload, const std::vector<std::string>& tags) const;
  std::vector<std::string> tags_of(const RecordMeta& r) const;
  std::vector<std::string> caused_by_of(SqliteDb& db, uint32_t seq);

  // Recall pieces (a lock held).
  std::vector<RankedRecord> rank_locked(const RecallInput& in) const;
  Object ranked_value(SqliteDb& db, const RankedRecord& r);
  std::vector<ReplayCandidate> plan_replay(const TenantState& t, const ReplayInput& in, uint64_t& scanned) const;

  void check_open() const;

  StoreFiles files_;
  StoreSettings settings_;
  std::unique_ptr<StoreLock> lock_;
  std::unique_ptr<Embedder> embedder_;
  int dim_ = 0;
  std::string store_id_;
  std::unique_ptr<SqliteDb> db_;  // the writer's connection
  std::mutex readers_mu_;
  std::vector<std::unique_ptr<SqliteDb>> readers_;
  std::unique_ptr<FeatureLog> features_;
  Catalog catalog_;
  HybridClock clock_;
  mutable std::shared_mutex mu_;
  std::atomic<bool> closed_{false};
  std::atomic<uint64_t> writes_{0}, recalls_{0}, queries_{0}, lookups_{0};
  int64_t opened_ms_ = 0;
  double open_seconds_ = 0.0;
  uint64_t features_rebuilt_ = 0;
};

}  // namespace velk
