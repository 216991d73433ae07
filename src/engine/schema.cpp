#include "engine/schema.h"

#include <string>

#include "engine/engine_errors.h"
#include "engine/graft_migration.h"

namespace velk {
namespace {

// The schema version from which imports record their grafts.
constexpr int kGraftsRecorded = 2;

constexpr const char* kTables = R"sql(
CREATE TABLE IF NOT EXISTS meta(
  key TEXT PRIMARY KEY,
  value TEXT NOT NULL);
CREATE TABLE IF NOT EXISTS tenants(
  idx INTEGER PRIMARY KEY,
  name TEXT NOT NULL UNIQUE,
  created_ms INTEGER NOT NULL);
CREATE TABLE IF NOT EXISTS records(
  seq INTEGER PRIMARY KEY,
  event_id TEXT NOT NULL,
  tenant_idx INTEGER NOT NULL REFERENCES tenants(idx),
  scope TEXT NOT NULL,
  mem_type TEXT NOT NULL,
  payload TEXT NOT NULL,
  payload_chars INTEGER NOT NULL,
  tags TEXT NOT NULL,
  caused_by TEXT NOT NULL,
  importance REAL NOT NULL,
  actor TEXT NOT NULL,
  ts_ms INTEGER NOT NULL,
  hlc INTEGER NOT NULL,
  idempotency_key TEXT,
  chain_hash BLOB NOT NULL,
  embedded INTEGER NOT NULL,
  importance_now REAL NOT NULL,
  deleted_at_ms INTEGER,
  delete_reason TEXT,
  superseded_at_ms INTEGER,
  superseded_by TEXT,
  last_replayed_ms INTEGER);
CREATE UNIQUE INDEX IF NOT EXISTS records_idempotency
  ON records(tenant_idx, idempotency_key) WHERE idempotency_key IS NOT NULL;
CREATE TABLE IF NOT EXISTS record_events(
  id INTEGER PRIMARY KEY,
  seq INTEGER NOT NULL,
  kind TEXT NOT NULL,
  at_ms INTEGER NOT NULL,
  hlc INTEGER NOT NULL,
  detail TEXT NOT NULL);
CREATE INDEX IF NOT EXISTS record_events_hlc ON record_events(hlc);
CREATE TABLE IF NOT EXISTS revocations(
  certificate_id TEXT PRIMARY KEY,
  event_id TEXT NOT NULL,
  tenant_idx INTEGER NOT NULL,
  revoked_at_ms INTEGER NOT NULL,
  hlc INTEGER NOT NULL,
  certificate TEXT NOT NULL);
CREATE TABLE IF NOT EXISTS recall_weights(
  tenant_idx INTEGER PRIMARY KEY,
  similarity REAL NOT NULL,
  recency REAL NOT NULL,
  causal_proximity REAL NOT NULL,
  importance REAL NOT NULL,
  tag_overlap REAL NOT NULL,
  updated_ms INTEGER NOT NULL);
CREATE TABLE IF NOT EXISTS feedback(
  id INTEGER PRIMARY KEY,
  tenant_idx INTEGER NOT NULL,
  query TEXT NOT NULL,
  used TEXT NOT NULL,
  unused TEXT NOT NULL,
  quality REAL,
  at_ms INTEGER NOT NULL,
  hlc INTEGER NOT NULL);
CREATE INDEX IF NOT EXISTS record_events_seq ON record_events(seq);
CREATE TABLE IF NOT EXISTS call_replies(
  request_id TEXT PRIMARY KEY,
  reply TEXT NOT NULL,
  at_ms INTEGER NOT NULL) WITHOUT ROWID;
CREATE INDEX IF NOT EXISTS call_replies_at ON call_replies(at_ms);
)sql";

// Snapshots name a clock high-water mark of one tenant and the last record
// sequence number written before them (null in stores written before it was
// kept); rollbacks record each return to one. A record's chain_prev is the hash its chain hash was computed
// over (null in stores written before it existed: the previous chained record
// of the tenant), so chains restored from an export verify beside local ones.
// imports_pending names the sequence numbers an import into a new tenant is
// writing a batch at a time; while it is there, those records and the
// tenant's row are no part of the store, and an open removes them.
// chain_grafts names the records an import brought in as the start of a
// chain of their own in a tenant that already held one. list_parts holds
// lists too long for their record's row, lists_pending those no record
// owns yet (engine/long_lists.h). summaries_pending names the summaries
// whose gc strategy has not yet reached every record they cover, by their
// bucket's key, with the last covered record it has reached; the next
// summarize of the tenant applies it to the rest.
constexpr const char* kLineageTables = R"sql(
CREATE TABLE IF NOT EXISTS snapshots(
  snapshot_id TEXT PRIMARY KEY,
  tenant TEXT NOT NULL,
  name TEXT NOT NULL,
  description TEXT,
  created_at_wall_ms INTEGER NOT NULL,
  hlc_mark INTEGER NOT NULL,
  record_count INTEGER NOT NULL,
  seq_mark INTEGER);
CREATE TABLE IF NOT EXISTS rollbacks(
  id INTEGER PRIMARY KEY,
  snapshot_id TEXT NOT NULL,
  tenant TEXT NOT NULL,
  at_ms INTEGER NOT NULL,
  hlc INTEGER NOT NULL,
  rolled_back INTEGER NOT NULL);
CREATE TABLE IF NOT EXISTS imports_pending(
  first_seq INTEGER PRIMARY KEY,
  last_seq INTEGER NOT NULL,
  tenant_idx INTEGER NOT NULL);
CREATE TABLE IF NOT EXISTS chain_grafts(
  seq INTEGER PRIMARY KEY);
CREATE TABLE IF NOT EXISTS list_parts(
  list_id INTEGER NOT NULL,
  part INTEGER NOT NULL,
  bytes BLOB NOT NULL,
  PRIMARY KEY(list_id, part));
CREATE TABLE IF NOT EXISTS lists_pending(
  list_id INTEGER PRIMARY KEY);
CREATE TABLE IF NOT EXISTS summaries_pending(
  tenant_idx INTEGER NOT NULL,
  summary_key TEXT NOT NULL,
  strategy TEXT NOT NULL,
  done_through INTEGER NOT NULL,
  PRIMARY KEY(tenant_idx, summary_key)) WITHOUT ROWID;
)sql";

// Counts every change to rows the catalog snapshot derives from, other than
// a record appended past the last: an open replays those from the snapshot's
// sequence number and trusts it only when this count is the one it saved.
constexpr const char* kMutationCounter = R"sql(
INSERT OR IGNORE INTO meta(key, value) VALUES('record_mutations', '0');
CREATE TRIGGER IF NOT EXISTS records_updated AFTER UPDATE ON records BEGIN
  UPDATE meta SET value = value + 1 WHERE key = 'record_mutations'; END;
CREATE TRIGGER IF NOT EXISTS records_deleted AFTER DELETE ON records BEGIN
  UPDATE meta SET value = value + 1 WHERE key = 'record_mutations'; END;
CREATE TRIGGER IF NOT EXISTS records_inserted_below AFTER INSERT ON records
  WHEN NEW.seq < (SELECT max(seq) FROM records) BEGIN
  UPDATE meta SET value = value + 1 WHERE key = 'record_mutations'; END;
CREATE TRIGGER IF NOT EXISTS tenants_updated AFTER UPDATE ON tenants BEGIN
  UPDATE meta SET value = value + 1 WHERE key = 'record_mutations'; END;
CREATE TRIGGER IF NOT EXISTS tenants_deleted AFTER DELETE ON tenants BEGIN
  UPDATE meta SET value = value + 1 WHERE key = 'record_mutations'; END;
)sql";

bool has_column(SqliteDb& db, const char* table, const char* column) {
  Statement& s = db.prepare("SELECT 1 FROM pragma_table_info(?) WHERE name = ?");
  StatementScope scope(s);
  s.bind(1, std::string_view(table)).bind(2, std::string_view(column));
  return s.step();
}

void prepare_lineage_schema(SqliteDb& db) {
  db.exec(kLineageTables);
  if (!has_column(db, "records", "chain_prev")) db.exec("ALTER TABLE records ADD COLUMN chain_prev BLOB");
  if (!has_column(db, "records", "chain_only")) db.exec("ALTER TABLE records ADD COLUMN chain_only INTEGER");
  if (!has_column(db, "snapshots", "seq_mark")) db.exec("ALTER TABLE snapshots ADD COLUMN seq_mark INTEGER");
}

// A kept reply names the call it answers: its operation and a digest of its
// arguments, both null in replies kept before they were named.
void prepare_call_replies(SqliteDb& db) {
  if (!has_column(db, "call_replies", "operation")) {
    db.exec("ALTER TABLE call_replies ADD COLUMN operation TEXT");
    db.exec("ALTER TABLE call_replies ADD COLUMN arguments_digest TEXT");
  }
}

}  // namespace

void prepare_schema(SqliteDb& db) {
  Transaction tx(db);
  db.exec(kTables);
  prepare_lineage_schema(db);
  prepare_call_replies(db);
  db.exec(kMutationCounter);
  Statement& get = db.prepare("SELECT value FROM meta WHERE key = 'schema_version'");
  std::string version;
  {
    StatementScope scope(get);
    if (get.step()) version = std::string(get.text(0));
  }
  if (!version.empty() && (version.find_first_not_of("0123456789") != std::string::npos || version.size() > 6 ||
                           std::stoi(version) > kSchemaVersion))
    throw engine_error::store_corrupt("the store was written by a newer engine (schema " + version +
                                      ", this engine knows " + std::to_string(kSchemaVersion) + ")");
  // Each upgrade runs once: the version written after it says it was done.
  if (!version.empty() && std::stoi(version) < kGraftsRecorded) record_earlier_grafts(db);
  const std::string current = std::to_string(kSchemaVersion);
  if (version != current)
    db.prepare("INSERT OR REPLACE INTO meta(key, value) VALUES('schema_version', ?)")
        .bind(1, std::string_view(current))
        .run();
  tx.commit();
}

}  // namespace velk
