// The store's tables. Records are written once; their later changes (soft
// delete, supersession, revocation, importance) are columns updated in place
// and, for the audit trail and clock-based snapshots, rows appended to
// record_events with the hybrid-logical-clock time of the change. Records
// carry no index beyond their sequence number (and the idempotency keys):
// every lookup goes through the catalog, which also keeps event ids unique,
// and each extra index would cost a random page write per commit.
#pragma once

#include "engine/sqlite_db.h"

namespace velk {

// 2: the chain starts that imports left before they recorded grafts are
// recorded as grafts (engine/graft_migration.h).
inline constexpr int kSchemaVersion = 2;

// Creates the tables of a new store, or checks the version of an existing one
// (StoreCorruptError when it was written by a newer engine).
void prepare_schema(SqliteDb& db);

}  // namespace velk
