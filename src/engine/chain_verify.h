// Verifying a tenant's chain from its records in log order. Each chained
// record names the hash it was computed over (its predecessor's, or zeros at
// a chain's start); a record is sound when that predecessor was seen earlier
// and its own hash recomputes from the predecessor and its fields. Chains
// restored from an export sit beside local ones, so a tenant's log may hold
// several chains and forks; every link still has to be accounted for.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_set>

#include "engine/chain_hash.h"
#include "engine/sqlite_db.h"

namespace velk {

struct ChainEntry {
  std::string_view event_id;
  std::string_view hash;  // as stored; empty: written with the chain off
  // As stored; none in records written before predecessors were kept (their
  // predecessor is the previous chained record).
  std::optional<std::string_view> prev;
  // The record's fields; null for a record that holds only its chain link
  // (its content was left out of the export it was restored from).
  const ChainFields* fields = nullptr;
};

class ChainVerifier {
 public:
  // Takes the next record. Returns false once the verdict is settled: the
  // first break has been found and explained.
  bool add(const ChainEntry& e);
  // Settles a break found at the last record; call after the last add.
  void finish();

  bool intact() const { return broken_at_.empty(); }
  const std::string& broken_at() const { return broken_at_; }
  const std::string& reason() const { return reason_; }
  // Hash of the newest chained record (zeros when none).
  const Digest& head() const { return head_; }

 private:
  bool fail(std::string_view event_id, std::string reason);

  std::unordered_set<std::string> seen_;  // hashes of the records taken so far
  Digest head_{};
  std::string broken_at_, reason_;
  std::string suspect_hash_;  // stored hash of a record whose content did not match
};

// Where a row being read holds what the chain covers.
struct ChainColumns {
  int event_id, scope, mem_type, payload, tags, caused_by, importance, actor, ts_ms, hlc, idempotency_key,
      chain_hash, chain_prev, chain_only;
};

// Feeds the row the statement stands on to the verifier; false once the
// verdict is settled.
bool feed_row(ChainVerifier& verifier, const Statement& s, const ChainColumns& c, std::string_view tenant);

// Whether the row's own hash recomputes from `prev` and its fields (a row
// that holds only its link, or no hash at all, has nothing to recompute).
bool row_hash_holds(const Statement& s, const ChainColumns& c, std::string_view tenant, std::string_view prev);

}  // namespace velk
