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
#include "engine/governance_records.h"
#include "engine/governance_requests.h"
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
struct GovernanceState;
std::shared_ptr<GovernanceState> make_governance_state(const std::string& data_dir);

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

  // Agent governance: intentions, retention, gated context, the policy
  // check, adaptation proposals and hypotheses (governance_records.h).
 public:
  std::string register_prospective(const IntentionInput& in);
  std::string list_eligible_prospective(const EligibleQuery& in);
  std::string transition_prospective(const IntentionTransitionInput& in);
  std::string assess_salience(const std::string& event_id, const std::string& tenant,
                              const std::optional<std::string>& policy_json);
  std::string transition_retention(const RetentionInput& in);
  std::string assemble_executive_context(const ContextInput& in);
  std::string assess_metamemory(const std::string& bundle_json, const std::optional<std::string>& policy_json);
  Object check_policy(const PolicyInput& in);
  std::string propose_adaptation(const ProposalInput& in);
  std::string record_hitl_decision(const DecisionInput& in);
  Object adaptation_decision_status(const std::string& proposal_id);
  List list_pending_adaptations(const std::string& tenant, int64_t limit);
  std::string write_hypothesis(const HypothesisInput& in);
  std::string resolve_hypothesis(const std::string& hypothesis_id, const std::string& outcome_id,
                                 const std::string& status);
  Object hypothesis_status(const std::string& hypothesis_id);
  List list_pending_hypotheses(const std::string& tenant, int64_t limit);

 private:
  // The parsed payload of a record when it is a live-or-not governance
  // record of `kind` (its tag and its payload's "kind" agree), else null.
  std::shared_ptr<const Object> governance_payload(SqliteDb& db, uint32_t seq, governance::Kind kind);
  // The sequence number of the current record of `kind` with that event id,
  // or 0 when there is none (unknown, deleted, superseded or another kind).
  uint32_t governance_record(SqliteDb& db, const std::string& event_id, governance::Kind kind);
  // The newest live record of `kind` naming `seq` in caused_by, or 0.
  uint32_t latest_child(SqliteDb& db, uint32_t seq, governance::Kind kind);
  // The first such record, or 0: what decides a proposal or a hypothesis
  // once, whatever is written after it.
  uint32_t first_child(SqliteDb& db, uint32_t seq, governance::Kind kind);
  // ValueError unless every id names a live record of the tenant.
  void check_evidence(const TenantState* t, const std::vector<std::string>& ids, const char* argument) const;
  // The earlier governance record written under the key, or 0; an
  // IdempotencyConflictError when the key names a record of another kind.
  uint32_t keyed_record(SqliteDb& db, const TenantState* t, const std::optional<std::string>& key,
                        governance::Kind kind);
  // Writes a governance record (exclusive lock held) and caches its payload.
  std::string write_governance(WriteInput in, governance::Kind kind, Object payload);
  // Calls `visit` with each current record of `kind` of the tenant and its
  // payload, oldest first, until it returns false.
  void visit_governance_records(SqliteDb& db, const TenantState& t, governance::Kind kind,
                                const std::function<bool(uint32_t seq, const Object& payload)>& visit);

  // The state of the intention at `seq` (payload `intention`) at the packed moment `now`.
  std::string prospective_state(SqliteDb& db, uint32_t seq, const Object& intention, int64_t now);

  std::shared_ptr<GovernanceState> governance_ = make_governance_state(files_.dir);
};

}  // namespace velk
