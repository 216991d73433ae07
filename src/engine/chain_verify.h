// Verifying a tenant's chain from its records in log order. Each chained
// record names the hash it was computed over (its predecessor's, or zeros at
// the chain's start); a record is sound when that predecessor was seen
// earlier and its own hash recomputes from the predecessor and its fields.
// A record may start from zeros only as the tenant's first chained record or
// as a graft: the start of a chain an import brought into a tenant that
// already held one, which the store records as it imports (chain_grafts) and
// an export marks ("chain_graft"). Any other start would let records be
// slipped in beside the chain unnoticed. Forks stay possible (a store
// restored from an export, then written in both places, is imported again),
// but every link has to be accounted for.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_set>
#include <vector>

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
  bool grafted = false;  // recorded as a graft: an imported chain's start
};

class ChainVerifier {
 public:
  // Takes the next record. Returns false once the verdict is settled: the
  // first break has been found and explained.
  bool add(const ChainEntry& e);
  // Takes a record verified elsewhere as seen, the newest so far: an
  // import checks only where its own records join a chain held here.
  void know(std::string_view hash);
  // Takes the next record as broken for `reason` (unless an earlier one
  // already settled the verdict).
  bool reject(const ChainEntry& e, std::string reason);
  // Makes room for this many records at once, so that taking them never
  // stops to grow the set of hashes seen (a pause of some 200 ms at a
  // million records).
  void expect(size_t records) { seen_.reserve(records); }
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

// Where a row being read holds what the chain covers, and what a row must
// look like around it: a record that holds only its link has no content
// and is deleted, and a record the event log shows deleted stays deleted.
struct ChainColumns {
  int event_id, scope, mem_type, payload, tags, caused_by, importance, actor, ts_ms, hlc, idempotency_key,
      chain_hash, chain_prev, chain_only, deleted_at_ms;
  int undeleted = -1;  // kUndeletedColumn, where the reader selects it
  int grafted = -1;    // kGraftedColumn, where the reader selects it
};

// A column that is 1 for a record whose deletion the event log holds but
// whose own deletion time has been cleared.
inline constexpr const char* kUndeletedColumn =
    "(deleted_at_ms IS NULL AND EXISTS(SELECT 1 FROM record_events e WHERE e.seq = records.seq "
    "AND e.kind IN ('delete', 'revoke', 'gc', 'rollback')))";

// A column that is 1 for a record an import grafted.
inline constexpr const char* kGraftedColumn = "EXISTS(SELECT 1 FROM chain_grafts g WHERE g.seq = records.seq)";

// Feeds the row the statement stands on to the verifier; false once the
// verdict is settled. `db` is the statement's connection: a long list is
// read from its parts there.
bool feed_row(SqliteDb& db, ChainVerifier& verifier, const Statement& s, const ChainColumns& c, std::string_view tenant);

// A row copied out of its statement, read as a statement is, so that it can
// be verified with no lock held: a row with a long list, its list read
// whole beforehand, takes long to decode and hash.
class HeldRow {
 public:
  HeldRow(const Statement& s, int columns);
  int64_t int64(int col) const { return cells_[col].integer; }
  double real(int col) const { return cells_[col].real; }
  bool is_null(int col) const { return cells_[col].null; }
  std::string_view text(int col) const { return cells_[col].bytes; }
  std::string_view blob(int col) const { return cells_[col].bytes; }
  void set_text(int col, std::string text) { cells_[col].bytes = std::move(text); }

 private:
  struct Cell {
    bool null = false;
    int64_t integer = 0;
    double real = 0.0;
    std::string bytes;
  };
  std::vector<Cell> cells_;
};

// feed_row for a held row, whose lists it holds whole.
bool feed_held_row(ChainVerifier& verifier, const HeldRow& row, const ChainColumns& c, std::string_view tenant);

// Whether the row's own hash recomputes from `prev` and its fields (a row
// that holds only its link, or no hash at all, has nothing to recompute),
// and the row is what it claims to be.
bool row_hash_holds(SqliteDb& db, const Statement& s, const ChainColumns& c, std::string_view tenant, std::string_view prev);

}  // namespace velk
