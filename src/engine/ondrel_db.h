// OndrelDB: the memory engine. Opened on a data directory, it stores, ranks
// and verifies memories for many tenants. Callers reach every operation by
// name through call() (as tools and the daemon do), or through the typed
// methods below.
//
// Operations by name (keywords in this order; a wrong call is a TypeError,
// an unknown name an AttributeError):
//   write(tenant_id, scope="workspace", mem_type="long_term", payload,
//         tags=[], caused_by=[], importance_hint=None, actor="agent",
//         idempotency_key=None) -> event id
//   recall(query, tenant_id, budget_tokens=4000, top_k=20, tag_filter=None,
//          as_of_ms=None) -> ranked records
//   query(tenant_id, scope=None, limit=100) -> records, newest first
//   get_scoped(event_id, tenant_id) -> record or None
//   soft_delete(event_id) -> epoch ms;  supersede(old_event_id, new_event_id) -> epoch ms
//   revoke(event_id) -> certificate
//   recall_epistemic(cue, tenant_id, subject=None, kind=None, top_k=10, budget_tokens=4000) -> text
//   select_replay_candidates(tenant_id, max_candidates=16, max_per_subject=2, min_score=0.1,
//                            scan_limit=50000) -> text
//   run_replay_cycle(tenant_id, actor="velk-mcp", idempotency_key=None, max_candidates=16,
//                    max_per_subject=2, min_score=0.1, scan_limit=50000) -> text
//   recall_feedback(tenant_id, query, used_event_ids, unused_event_ids=None,
//                   quality_signal=None) -> text
//   stats() -> counters;  drain();  close()
//   recall_skills(query, tenant_id, budget_tokens=2000) -> ranked skill records
//   summarize(tenant_id, bucket_hours=24, min_records=20, summarize_after_hours=72,
//             gc_strategy="additive_overlay") -> counts
//   get_summaries(tenant_id, limit=20) -> summary records, newest first
//   detect_skills(tenant_id, hours=168, similarity_threshold=0.85, min_occurrences=3)
//       -> candidates, most frequent first
//   introspect(tenant_id) -> what the tenant's memory holds
#pragma once

#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "core/value.h"
#include "engine/call_key.h"
#include "engine/memory_requests.h"
#include "engine/store_handle.h"

namespace velk {

class Store;

class OndrelDB : public StoreHandle {
 public:
  // settings: optional "hnsw" (bool: approximate vector index), "embedding"
  // (str: "hash" (default), "local" or "none"), "durability" (str: "normal"
  // (default) survives a crash of the process but may lose the last commits
  // on a power failure; "full" syncs every commit to disk) and "chain_hash" (bool, default true:
  // each tenant's records form a SHA-256 hash chain). Throws velk::Error: StoreLockedError
  // naming the pid that holds the store, ValueError for an unknown embedder,
  // TypeError for an unknown or mistyped setting, OSError for the files.
  explicit OndrelDB(const std::string& data_dir, const Object& settings = {});
  ~OndrelDB() override;
  OndrelDB(const OndrelDB&) = delete;
  OndrelDB& operator=(const OndrelDB&) = delete;

  Value call(const std::string& op, const List& args = {}, const Object& kwargs = {}) override;
  bool has_operation(const std::string& op) const;
  static std::vector<std::string> operation_names();

  std::string write(const WriteInput& in);
  List recall(const RecallInput& in);
  List query(const std::string& tenant, const std::string& scope = "", int64_t limit = 100);
  Value get_scoped(const std::string& event_id, const std::string& tenant);
  int64_t soft_delete(const std::string& event_id);
  int64_t supersede(const std::string& old_event_id, const std::string& new_event_id);
  Value revoke(const std::string& event_id);
  Object stats();
  // Lets running calls finish, saves the derived indexes and releases the
  // store; later calls fail with StoreClosedError. close() is the same.
  void drain();
  void close();
  // Runs call() at most once for key's request id, keeping its reply when
  // it changed the store (engine/store.h tells how and what operations owe).
  std::string run_once(const CallKey& key, const std::function<std::string()>& call);
  // False once the store's database file was removed or replaced while it
  // was open (its data directory deleted, say): writes then fail with
  // StoreGoneError, and only a new open serves the path again.
  bool files_in_place() const;

 private:
  std::unique_ptr<Store> store_;
};

}  // namespace velk
