/*
 * Checks a tenant's chain one row at a time, fed in log order. feed reads a row, either from a
 * live Statement or from a HeldRow copy. A row that contradicts itself goes to reject; a bare link
 * row goes to add with no fields; any other row has its tags and caused_by lists decoded into
 * ChainFields first. add checks the digest sizes, the link to an earlier hash and that only one
 * chain start exists, then recomputes the hash. A mismatch is held as a suspect until the next
 * entry, or finish, names the reason. row_hash_holds checks a single row against a given
 * predecessor without a verifier.
 */
#include "engine/chain_verify.h"

#include <algorithm>
#include <vector>

#include "engine/long_lists.h"
#include "engine/string_list_codec.h"

namespace velk {
namespace {

constexpr size_t kDigestSize = std::tuple_size_v<Digest>;

std::string_view bytes_of(const Digest& d) { return {reinterpret_cast<const char*>(d.data()), d.size()}; }

bool all_zero(std::string_view s) { return s.find_first_not_of('\0') == std::string_view::npos; }

std::string short_hex(std::string_view bytes) {
  return to_hex(reinterpret_cast<const unsigned char*>(bytes.data()), std::min<size_t>(bytes.size(), 6)) + "...";
}

}  // namespace

// Records where and why the chain broke. It returns false so callers stop feeding rows.
bool ChainVerifier::fail(std::string_view event_id, std::string reason) {
  broken_at_ = std::string(event_id);
  reason_ = std::move(reason);
  return false;
}

bool ChainVerifier::add(const ChainEntry& e) {
  // broken_at_ already names the suspect record; this entry only decides the reason. The call
  // returns false either way, which ends the walk.
  if (!suspect_hash_.empty()) {
    // A record whose content did not match: its successor tells whether the
    // content changed (the successor still links to the stored hash) or the
    // hash itself was replaced.
    bool linked = e.prev && *e.prev == suspect_hash_;
    reason_ = linked ? "its payload or fields were changed after it was written: they no longer match "
                       "its chain hash"
                     : "its chain hash was forged or replaced: it matches neither its content nor the "
                       "link its successor holds";
    suspect_hash_.clear();
    return false;
  }
  // Once the chain is broken, every later entry is refused.
  if (!intact()) return false;
  // A row with no stored hash is outside the chain: it is accepted and leaves head_ and seen_
  // untouched.
  if (e.hash.empty()) return true;
  if (e.hash.size() != kDigestSize) return fail(e.event_id, "its stored chain hash is not a SHA-256 digest");
  // With no stored link, the row is taken to follow the last hash accepted.
  std::string_view prev = e.prev ? *e.prev : bytes_of(head_);
  if (prev.size() != kDigestSize)
    return fail(e.event_id, "the link to its predecessor is not a SHA-256 digest");
  // An all-zero link marks a chain start. It passes only while nothing has been seen yet, or on a
  // grafted row.
  if (all_zero(prev) && !seen_.empty() && !e.grafted)
    return fail(e.event_id, "it starts a second chain: only the tenant's first chained record may follow no "
                            "predecessor");
  if (!all_zero(prev) && !seen_.count(std::string(prev)))
    return fail(e.event_id, "the record before it in the chain (hash " + short_hex(prev) +
                                ") is missing from the log");
  // Link-only rows carry no fields. Their hash is taken as stored and still joins seen_.
  if (e.fields) {
    Digest previous;
    std::copy(prev.begin(), prev.end(), previous.begin());
    // A mismatch does not fail yet: it returns true so the successor can be examined. The hash is
    // kept out of seen_ and head_.
    if (bytes_of(chain_hash(previous, *e.fields)) != e.hash) {
      broken_at_ = std::string(e.event_id);
      suspect_hash_ = std::string(e.hash);
      return true;
    }
  }
  seen_.emplace(e.hash);
  std::copy(e.hash.begin(), e.hash.end(), head_.begin());
  return true;
}

// Adds a hash as already verified; a value that is not 32 bytes long is ignored.
void ChainVerifier::know(std::string_view hash) {
  if (hash.size() != kDigestSize) return;
  seen_.emplace(hash);
  std::copy(hash.begin(), hash.end(), head_.begin());
}

bool ChainVerifier::reject(const ChainEntry& e, std::string reason) {
  // With a suspect pending, add must run so the suspect's verdict is given first; on a broken
  // chain add just refuses.
  if (!suspect_hash_.empty() || !intact()) return add(e);
  return fail(e.event_id, std::move(reason));
}

void ChainVerifier::finish() {
  // A suspect on the last row has no successor, so the reason names both possibilities.
  if (suspect_hash_.empty()) return;
  reason_ = "its content does not match its chain hash: it was changed after it was written, or its hash "
            "was forged";
  suspect_hash_.clear();
}

namespace {

template <typename Row>
bool link_only(const Row& s, const ChainColumns& c) {
  // A null chain_only counts as not link-only.
  return !s.is_null(c.chain_only) && s.int64(c.chain_only) != 0;
}

bool no_list(std::string_view encoded) { return encoded.empty() || encoded == "[]"; }

// Why a row is not what it claims to be; empty when it is.
template <typename Row>
std::string misfit(const Row& s, const ChainColumns& c) {
  // A negative column index means the query selects no such column.
  if (c.undeleted >= 0 && s.int64(c.undeleted) != 0)
    return "it was deleted, but its deletion time has been cleared since";
  if (link_only(s, c) && (!s.text(c.payload).empty() || !no_list(s.text(c.tags)) ||
                          !no_list(s.text(c.caused_by)) || s.is_null(c.deleted_at_ms)))
    return "it is marked as a bare chain link, yet it has content or is not deleted";
  return "";
}

// Runs `use` with the chain fields of the row; a long list is read on
// `db`, which only a row that holds its lists whole may leave null.
template <typename Row, typename Use>
auto with_fields(SqliteDb* db, const Row& s, const ChainColumns& c, std::string_view tenant, Use use) {
  // ChainFields holds views into the row and into these local vectors, so it is valid only inside
  // the use call.
  std::vector<std::string> tags = decode_string_list(s.text(c.tags));
  std::string joined;
  std::string_view listed = s.text(c.caused_by);
  // With a db, stored_list may fill joined and hand back its text in place of the row's own.
  std::vector<std::string> caused_by = decode_string_list(db ? stored_list(*db, listed, joined) : listed);
  ChainFields fields{s.text(c.event_id), tenant,           s.text(c.scope), s.text(c.mem_type),
                     s.text(c.payload),  &tags,            &caused_by,      s.real(c.importance),
                     s.text(c.actor),    s.int64(c.ts_ms), s.int64(c.hlc),  std::nullopt};
  if (!s.is_null(c.idempotency_key)) fields.idempotency_key = s.text(c.idempotency_key);
  return use(fields);
}

template <typename Row>
bool feed(SqliteDb* db, ChainVerifier& verifier, const Row& s, const ChainColumns& c, std::string_view tenant) {
  std::optional<std::string_view> prev;
  if (!s.is_null(c.chain_prev)) prev = s.blob(c.chain_prev);
  // A grafted column with a negative index reads as not grafted.
  ChainEntry entry{s.text(c.event_id), s.blob(c.chain_hash), prev, nullptr,
                   c.grafted >= 0 && s.int64(c.grafted) != 0};
  if (std::string why = misfit(s, c); !why.empty()) return verifier.reject(entry, std::move(why));
  if (link_only(s, c)) return verifier.add(entry);
  return with_fields(db, s, c, tenant, [&](const ChainFields& fields) {
    entry.fields = &fields;
    return verifier.add(entry);
  });
}

}  // namespace

// Each column is copied in all four forms, so the row outlives its statement and can be read with
// no lock held.
HeldRow::HeldRow(const Statement& s, int columns) {
  for (int col = 0; col < columns; ++col) {
    Cell& cell = cells_.emplace_back();
    cell.null = s.is_null(col);
    cell.integer = s.int64(col);
    cell.real = s.real(col);
    cell.bytes = std::string(s.blob(col));
  }
}

bool feed_row(SqliteDb& db, ChainVerifier& verifier, const Statement& s, const ChainColumns& c, std::string_view tenant) {
  return feed(&db, verifier, s, c, tenant);
}

bool feed_held_row(ChainVerifier& verifier, const HeldRow& row, const ChainColumns& c, std::string_view tenant) {
  return feed(nullptr, verifier, row, c, tenant);
}

// Judges one row alone against the given predecessor hash. It keeps no seen_ set, so a missing
// predecessor or a second chain start goes unnoticed.
bool row_hash_holds(SqliteDb& db, const Statement& s, const ChainColumns& c, std::string_view tenant, std::string_view prev) {
  std::string_view hash = s.blob(c.chain_hash);
  if (!misfit(s, c).empty()) return false;
  if (hash.empty() || link_only(s, c)) return true;
  // A hashed row needs both its own hash and its predecessor at 32 bytes.
  if (hash.size() != kDigestSize || prev.size() != kDigestSize) return false;
  Digest previous;
  std::copy(prev.begin(), prev.end(), previous.begin());
  return with_fields(&db, s, c, tenant,
                     [&](const ChainFields& fields) { return bytes_of(chain_hash(previous, fields)) == hash; });
}

}  // namespace velk
