// The engine behind OndrelDB: one open store. The SQLite database holds the
// truth (records and every change to them); the catalog and the feature log
// are derived from it. Writers hold the store's lock exclusively, readers
// share it, so a reader always sees the database and the catalog at the same
// committed state. The store has a single owner: its database file is
// locked against other processes, so commits need no file-lock calls, and
// only a checkpointing connection of its own works beside the one the
// calls use.
#pragma once

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <shared_mutex>
#include <string>
#include <unordered_map>
#include <utility>
#include <vector>

#include "core/value.h"
#include "engine/call_key.h"
#include "engine/catalog.h"
#include "engine/chain_verify.h"
#include "engine/embedder.h"
#include "engine/feature_log.h"
#include "engine/governance_records.h"
#include "engine/governance_requests.h"
#include "engine/ids_and_clock.h"
#include "engine/insight_requests.h"
#include "engine/lock_slice.h"
#include "engine/long_lists.h"
#include "engine/memory_requests.h"
#include "engine/sqlite_db.h"
#include "engine/store_files.h"
#include "engine/store_lock.h"

namespace velk {

// The records a chain check inspects when the caller sets no cap.
inline constexpr int64_t kChainCheckCap = 100000;
// GC sweeps live records whose current importance is below the first and
// never touches those at or above the second (pinned memories, skills).
inline constexpr double kGcSweepImportance = 0.3;
inline constexpr double kGcProtectImportance = 0.9;
// Records soft-deleted per lock hold by a sliced operation (gc, rollback):
// an update and an audit row each.
inline constexpr size_t kDeleteBatch = 100;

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

  // Lineage, integrity and maintenance: chain_check.cpp, cycles.cpp,
  // export.cpp, import.cpp, snapshots.cpp, gc.cpp, reembed.cpp.
  Object check_chain(const std::string& tenant, std::optional<int64_t> max_records);
  std::string verify_rebuildable(const std::string& tenant);
  Object load_cycle(const std::string& root_event_id, int64_t max_depth);
  Object replay_cycle(const std::string& root_event_id, int64_t max_depth);
  Object export_tenant(const std::string& out_dir, const std::string& tenant, const std::string& format);
  std::string import_export(const std::string& in_dir);
  std::string reembed(const std::string& tenant);
  Object gc_sweep(const std::string& tenant, bool dry_run);
  std::string create_snapshot(const std::string& tenant, const std::string& name,
                              const std::optional<std::string>& description);
  List list_snapshots(const std::string& tenant);
  int64_t rollback_to_snapshot(const std::string& snapshot_id, const std::string& tenant);

  // Waits for running calls, saves the derived indexes, checkpoints the
  // log and releases the store. Later calls fail with StoreClosedError.
  void close();

  // Exactly-once calls, for a caller whose client may send a call again
  // when its reply was lost (the daemon). run_once(key, call) first looks
  // for a reply kept under key's request id and returns it without running
  // anything; when that reply was kept for another operation or other
  // arguments, it throws IdempotencyConflictError instead.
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
  std::string run_once(const CallKey& key, const std::function<std::string()>& call);

  // False once the database file was removed or replaced under the open
  // store (its data directory deleted, say); from then on every commit
  // fails with StoreGoneError. One stat; safe from any thread.
  bool files_in_place() const { return database_file_.in_place(); }

 private:
  // Open.
  void open_database();
  void load_tenants();
  // The records after sequence number `after` up to `through`, into the catalog.
  void load_records(uint32_t after = 0, uint32_t through = UINT32_MAX);
  // The text index of every record, from the feature log where it is intact.
  void load_features();
  // The same when the catalog came from its snapshot: only the log's entries
  // from `from` on (those appended after it) are read.
  void attach_features(size_t from);
  // One entry of the log into the indexes, after rebuilding any record of
  // its tenant that the log lacks before it.
  void index_logged(uint32_t seq, const FeatureView& f);
  // Rebuilds the records the log lacked at its end.
  void index_the_rest();
  void rebuild_features(TenantState& t, uint32_t seq);
  std::unique_ptr<FeatureLog> open_feature_log() const;
  // The catalog snapshot (store_snapshot.cpp): saved at a clean close;
  // load_snapshot returns the last sequence number it covers and where the
  // feature log ended then, or nothing (and an untouched catalog) when it is
  // missing or not to be trusted.
  struct SnapshotMark {
    uint32_t seq = 0;
    size_t features_end = 0;
  };
  void save_snapshot();
  std::optional<SnapshotMark> load_snapshot();
  uint64_t record_mutations();
  uint32_t last_seq();
  std::string event_id_at(uint32_t seq);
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
    Digest prev{};  // the hash `hash` was computed over
  };
  // A caused_by list written in parts ahead of its record (long_lists.h):
  // when the write ends without its record, the list goes at once rather
  // than at the next open.
  struct StagedList {
    Store* store = nullptr;
    int64_t id = 0;
    StagedList() = default;
    StagedList(StagedList&& other) noexcept : store(other.store), id(std::exchange(other.id, 0)) {}
    StagedList& operator=(StagedList&&) = delete;
    ~StagedList();
  };
  // What grows with a write's lists, worked out before the lock for a record
  // that names many (a summary names every record it covers): its event id,
  // the first part of its chain encoding, its lists as stored and the
  // sequence numbers of its parents. The clock, and so the chain hash, wait
  // for the lock.
  struct WriteLists {
    std::string event_id;
    std::string chain_part;
    std::string tags, caused_by;  // caused_by: a marker when the list is staged
    ParentLookup parents;
    StagedList staged;
  };
  WriteLists prepare_lists(const WriteInput& in);
  // Writes a long list's parts a write slice at a time.
  void stage_list(std::string_view text, StagedList& staged);
  void wait_for_log_copy();
  // Removes a staged list no record owns, a write slice at a time.
  void drop_staged_list(int64_t id);
  // Writes one record; `in_transaction` runs inside its transaction, for
  // changes that must commit together with it.
  std::string write_locked(const WriteInput& in, const DocFeatures& features, bool embedded,
                           const std::function<void()>& in_transaction = {}, const WriteLists* lists = nullptr);
  // The event id of an earlier write with the same idempotency key, or none;
  // IdempotencyConflictError when that write carried another payload.
  std::optional<std::string> repeated_write(const TenantState* t, const WriteInput& in);
  Stamp stamp(const TenantState* t, const WriteInput& in, const WriteLists* lists);
  // Inserts the record (and a new tenant's row); returns the tenant's index.
  uint32_t insert_record(const TenantState* t, const WriteInput& in, const Stamp& s, bool embedded,
                         const WriteLists* lists);
  // Brings the catalog and the indexes up to a committed record.
  void catalog_record(uint32_t tenant_index, const WriteInput& in, const Stamp& s,
                      const DocFeatures& features, bool embedded, const WriteLists* lists);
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
  // The ranked records, best first, that fit the token budget (a payload
  // costs its characters / 4), as mappings with their signals.
  List fit_to_budget(const std::vector<RankedRecord>& ranked, int64_t budget_tokens);
  Object ranked_value(SqliteDb& db, const RankedRecord& r);
  std::vector<ReplayCandidate> plan_replay(const TenantState& t, const ReplayInput& in,
                                           uint64_t& scanned) const;

  void check_open() const;
  // The store lock for one slice of a long operation, taken once the writers
  // queued for it have had their turn (lock_slice.h).
  std::shared_lock<std::shared_mutex> read_slice();
  std::unique_lock<std::shared_mutex> write_slice();
  // The embedder that ranks: every record's vector is indexed (skill
  // detection clusters them), but vectors rank recalls only when the
  // setting names an embedder, since by default they added nothing the
  // vocabulary and lexical evidence had not found.
  const Embedder* ranking_embedder() const;
  // Vectors stay in the feature log until something reads them: from the
  // open when they rank recalls or feed the graph, else from the first
  // skill detection on (a million records' vectors are 130 MB).
  bool vectors_at_open() const { return ranking_embedder() || settings_.hnsw; }
  // Reads every record's vector into the indexes, once (takes the
  // exclusive lock when it has to).
  void hold_vectors();

  // Lineage pieces (a lock held).
  struct ChainReport {
    int64_t total = 0;
    bool partial = false;
    bool intact = true;
    std::string broken_at, reason;
    Digest head{};
  };
  ChainReport chain_report_locked(SqliteDb& db, const std::string& tenant, int64_t cap);
  // The tenant's live records as lineage trees: each tree a live record with
  // no live parent and its descendants, depth first, each record once (in
  // the first tree that reaches it).
  struct LineageNode {
    uint32_t seq;
    uint32_t depth;
  };
  std::vector<std::vector<LineageNode>> lineage_trees(const TenantState& t) const;
  // verify_rebuildable's pieces, each read in lock slices.
  struct RebuildCounts {
    int64_t logged = 0, indexed = 0;  // live records in the log and in the catalog
  };
  RebuildCounts count_live(const std::string& tenant);
  int64_t count_lineage_trees(const std::string& tenant);
  bool chain_intact_sliced(const std::string& tenant);
  // A long list read whole, a read slice at a time.
  std::string list_sliced(const ListMarker& marker);
  struct ExportRows;
  ExportRows read_export_rows(SqliteDb& db, const std::string& tenant);
  struct Cycle;
  Cycle walk_cycle(SqliteDb& db, const std::string& root_event_id, int64_t max_depth);
  // Rollback pieces (snapshots.cpp), each read in lock slices.
  uint32_t seq_mark_from_clock(int64_t hlc_mark);
  struct RollbackPlan;
  RollbackPlan plan_rollback(const std::string& tenant, uint32_t mark);
  // Soft-deletes records in one transaction, each with an audit row;
  // `in_transaction` commits with them.
  void delete_records(const std::vector<uint32_t>& seqs, const char* reason, const std::string& detail,
                      const std::function<void(int64_t hlc)>& in_transaction = {});
  // Gives vectors to records that have none, unless deleted or embedded
  // meanwhile; returns how many it gave (takes the exclusive lock).
  int64_t mark_embedded(const std::string& tenant, const std::vector<std::pair<uint32_t, DocFeatures>>& ready);
  // Import pieces (import.cpp). The plan: the export's rows the store does
  // not hold yet, counting the memories it does (a lock held).
  struct ImportPlan;
  ImportPlan plan_import(List& records, const std::string& tenant);
  // Refusals of fresh rows: one without a chain hash beside a chain, one
  // whose idempotency key is taken (a lock held).
  void check_fresh_rows(const ImportPlan& plan, const std::string& tenant) const;
  // Tells the verifier the stored records the fresh rows link to (hash ->
  // event id), where they hold the hashes the export gave them, and the
  // tenant's head when a fresh row follows it (the shared lock and the
  // reader lease held).
  void know_stored_links(const std::unordered_map<std::string, std::string>& links, const ImportPlan& plan,
                         ChainVerifier& verifier);
  // Stores the fresh rows of a tenant the store holds and brings the catalog
  // and indexes up to them in one go; returns how many memories it stored
  // (exclusive lock held).
  int64_t write_import(const ImportPlan& plan, const std::string& tenant,
                       const std::unordered_map<const Object*, DocFeatures>& features);
  // The same for a new tenant, a batch per write slice (takes the lock
  // itself, holding it on entry): the rows stay out of the store until the
  // last batch commits, and an open removes what a crash left of them.
  int64_t write_new_tenant(std::unique_lock<std::shared_mutex>& lock, const ImportPlan& plan,
                           const std::string& tenant,
                           const std::unordered_map<const Object*, DocFeatures>& features);
  int64_t insert_import_rows(const ImportPlan& plan, size_t& next, uint32_t first_seq, int64_t tenant_index,
                             bool& started, bool whole);
  void drop_import(uint32_t first_seq, uint32_t last_seq, int64_t tenant_index);
  void drop_unfinished_imports();
  // The sequence number the next record takes: past the catalog and past
  // the numbers reserved by imports under way.
  uint32_t next_seq() const { return std::max(catalog_.max_seq(), reserved_through_) + 1; }
  // run_once's pieces (exclusive lock held).
  std::optional<std::string> kept_reply(const CallKey& key);
  void keep_reply(const CallKey& key, const std::string& reply);

  StoreFiles files_;
  StoreSettings settings_;
  std::unique_ptr<StoreLock> lock_;
  std::unique_ptr<Embedder> embedder_;
  int dim_ = 0;
  std::string store_id_;
  std::unique_ptr<SqliteDb> db_;
  OpenedFile database_file_;  // db_'s file, kept past close
  std::mutex connection_mu_;  // one reader at a time on db_
  std::unique_ptr<FeatureLog> features_;
  Catalog catalog_;
  HybridClock clock_;
  mutable std::shared_mutex mu_;
  WriterQueue writers_;  // writes waiting for mu_
  // New tenants being imported (name -> first reserved sequence number):
  // their records wait until the import is done, signalled on import_done_.
  std::unordered_map<std::string, uint32_t> importing_;
  uint32_t reserved_through_ = 0;
  std::condition_variable_any import_done_;
  std::atomic<bool> closed_{false};
  std::atomic<uint64_t> writes_{0}, recalls_{0}, queries_{0}, lookups_{0};
  int64_t opened_ms_ = 0;
  double open_seconds_ = 0.0;
  uint64_t features_rebuilt_ = 0;
  std::atomic<bool> vectors_held_{false};

  // Skills, summaries, skill detection and introspection (skills.cpp,
  // summaries.cpp, skill_detection.cpp, introspection.cpp).
 public:
  // recall's composite ranking over the tenant's current skill records, every
  // pinned skill among the candidates, fitted to the budget.
  List recall_skills(const RecallInput& in);
  Object summarize(const SummarizeInput& in);
  // The tenant's current summary records, newest first.
  List get_summaries(const std::string& tenant, int64_t limit);
  List detect_skills(const DetectInput& in);
  Object introspect(const std::string& tenant);

 private:
  struct SkillWindow;
  SkillWindow skill_window(const std::string& tenant, int64_t since);
  struct SummaryPlan;
  struct BucketContents;
  // The keys of the buckets whose summaries' strategies a call finished, and
  // the number of records it reached in them.
  struct FinishedSummaries {
    std::vector<std::string> keys;
    uint64_t records = 0;
  };
  // The buckets with enough records for a summary; counts every bucket seen
  // into `buckets`, other than the `finished` ones. Works in lock slices, as
  // summarizing does throughout.
  std::vector<SummaryPlan> plan_summaries(const SummarizeInput& in, const FinishedSummaries& finished,
                                          uint64_t& buckets);
  bool already_summarized(const std::string& tenant, const SummaryPlan& plan) const;
  // Reads what the bucket's records say; false when the bucket got its summary meanwhile.
  bool read_bucket(const SummaryPlan& plan, const std::string& tenant, BucketContents& out);
  // Writes a bucket's summary and applies the gc strategy to what it covers;
  // false when the bucket has a summary already.
  bool write_summary(const SummaryPlan& plan, const SummarizeInput& in);
  // One batch of the strategy's changes, from plan.seqs[next] on (exclusive
  // lock held, inside a transaction); advances `next` and keeps in
  // summaries_pending how far the strategy has come.
  std::vector<std::pair<uint32_t, float>> apply_strategy(uint32_t tenant_index, const SummaryPlan& plan,
                                                         GcStrategy strategy, size_t& next, int64_t hlc);
  void catalog_strategy(const std::vector<std::pair<uint32_t, float>>& changed, GcStrategy strategy, int64_t hlc);
  // Applies the strategy to plan.seqs from `next` on, a batch per lock hold,
  // from wherever summaries_pending says it stands; the number of records
  // this call reached.
  uint64_t finish_strategy(const std::string& tenant, const SummaryPlan& plan, GcStrategy strategy, size_t next);
  // Finishes what a call killed half-way left of the strategies of the
  // tenant's summaries.
  FinishedSummaries finish_pending_strategies(const std::string& tenant);
  // The tenant's documents tagged "skill", in write order. Tags never change,
  // so each call only looks at the documents written since the last one.
  std::vector<uint32_t> skill_docs(const TenantState& t);
  struct TaggedDocs {
    uint32_t scanned = 0;
    std::vector<uint32_t> docs;
  };
  std::mutex skill_docs_mu_;
  std::unordered_map<uint32_t, TaggedDocs> skill_docs_;  // by tenant index
  std::atomic<uint64_t> skill_recalls_{0}, summaries_written_{0}, skill_detections_{0}, introspections_{0};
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
