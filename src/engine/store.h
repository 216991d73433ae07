// The engine behind OndrelDB: one open store. The SQLite database holds the
// truth (records and every change to them); the catalog and the feature log
// are derived from it. Writers hold the store's lock exclusively, readers
// share it, so a reader always sees the database and the catalog at the same
// committed state. The one connection runs in exclusive locking mode: the
// store has a single owner, and so commits need no file-lock calls.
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
  std::string embedding;   // embedder name; empty: the default
  // NORMAL in WAL mode: a commit reaches the OS before write() returns, so an
  // acknowledged write survives a crash of the process; FULL also waits for
  // the disk, surviving power loss at about a third of the write rate.
  bool full_sync = false;
  bool chain_hash = true;  // false: new records carry no chain hash and leave the chain as it is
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

// The database connection for one reading call. Readers share the store
// lock and take turns on the connection (reads are short primary-key
// lookups); writers hold the store lock exclusively and use it directly.
class ReaderLease {
 public:
  ReaderLease(std::mutex& mu, SqliteDb& db) : lock_(mu), db_(db) {}
  SqliteDb& operator*() { return db_; }

 private:
  std::unique_lock<std::mutex> lock_;
  SqliteDb& db_;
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

  // Exactly-once calls, for a caller whose client may send a call again
  // when its reply was lost (the daemon). run_once(id, call) first looks
  // for a reply kept under id and returns it without running anything.
  // Otherwise it runs call() (one operation, returning its reply text) with
  // the connection in call mode: every Transaction the operation opens is a
  // savepoint of one transaction of the whole call, and feature-log entries
  // wait in memory. When the call inserted, updated or deleted any row, its
  // reply is stored under id in that same transaction, which then commits:
  // the change and the record of its id are durable together or not at
  // all. A call that changed nothing keeps nothing and may simply run again.
  // So any operation is covered without opting in, as long as it:
  //  - makes its changes through the engine's one connection (Transaction,
  //    or plain statements, which then join the call's transaction);
  //  - keeps derived files (indexes) rebuildable, writing them after the
  //    call or at close, never as the truth;
  //  - runs nothing that cannot run inside a transaction (VACUUM, a WAL
  //    checkpoint) once it has changed a row; such upkeep belongs to open
  //    or close.
  // The caller runs one call at a time. When the final commit fails, the
  // store closes itself (its memory may be ahead of the file) and the error
  // passes; the next open rebuilds from the file.
  std::string run_once(const std::string& request_id, const std::function<std::string()>& call);

 private:
  // Open.
  void open_database();
  void load_tenants();
  void load_records();
  void load_features();
  void load_weights();
  void load_graphs();

  // Write path pieces (exclusive lock held).
  // What a write stamps on its record under the lock.
  struct Stamp {
    std::string event_id;
    uint32_t seq = 0;
    int64_t hlc = 0;
    int64_t ts = 0;
    double importance = 0.0;
    uint32_t payload_chars = 0;
    Digest hash{};
  };
  // Writes one record; `in_transaction` runs inside its transaction, for
  // changes that must commit together with it.
  std::string write_locked(const WriteInput& in, const DocFeatures& features, bool embedded,
                           const std::function<void()>& in_transaction = {});
  // The event id of an earlier write with the same idempotency key, or none;
  // IdempotencyConflictError when that write carried another payload.
  std::optional<std::string> repeated_write(const TenantState* t, const WriteInput& in);
  Stamp stamp(const TenantState* t, const WriteInput& in);
  // Inserts the record (and a new tenant's row); returns the tenant's index.
  uint32_t insert_record(const TenantState* t, const WriteInput& in, const Stamp& s, bool embedded);
  // Brings the catalog and the indexes up to a committed record.
  void catalog_record(uint32_t tenant_index, const WriteInput& in, const Stamp& s,
                      const DocFeatures& features, bool embedded);
  void index_record(TenantState& t, uint32_t seq, const DocFeatures& features);
  void log_event(uint32_t seq, const char* kind, int64_t at_ms, int64_t hlc, const std::string& detail);
  void set_importance(uint32_t seq, float importance, int64_t at_ms, int64_t hlc, const char* why);
  // Commits what one feedback call changed: learned weights (when any), the
  // importance changes and the feedback row itself.
  void save_feedback(const TenantState& t, const FeedbackInput& in, const SignalWeights* learned,
                     const std::vector<std::pair<uint32_t, float>>& changes);

  // Reading.
  ReaderLease lease_reader() { return ReaderLease(connection_mu_, *db_); }
  std::string payload_of(SqliteDb& db, uint32_t seq);
  Object record_value(SqliteDb& db, uint32_t seq);
  DocFeatures features_of(const std::string& payload, const std::vector<std::string>& tags) const;
  std::vector<std::string> tags_of(const RecordMeta& r) const;

  // Recall pieces (a lock held).
  std::vector<RankedRecord> rank_locked(const RecallInput& in) const;
  Object ranked_value(SqliteDb& db, const RankedRecord& r);
  std::vector<ReplayCandidate> plan_replay(const TenantState& t, const ReplayInput& in,
                                           uint64_t& scanned) const;

  void check_open() const;
  // run_once's pieces (exclusive lock held).
  std::optional<std::string> kept_reply(const std::string& request_id);
  void keep_reply(const std::string& request_id, const std::string& reply);

  StoreFiles files_;
  StoreSettings settings_;
  std::unique_ptr<StoreLock> lock_;
  std::unique_ptr<Embedder> embedder_;
  int dim_ = 0;
  std::string store_id_;
  std::unique_ptr<SqliteDb> db_;
  std::mutex connection_mu_;  // one reader at a time on db_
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
