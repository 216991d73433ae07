// The upgrade of a store written before imports recorded the chain starts
// they brought into a tenant (chain_grafts, engine/chain_verify.h).
#pragma once

#include "engine/sqlite_db.h"

namespace velk {

// Records as a graft each chain start such an import left: a record that
// follows no predecessor after its tenant's first chained record, and whose
// own hash recomputes from that start. Run once, inside the transaction
// that notes the upgrade.
void record_earlier_grafts(SqliteDb& db);

}  // namespace velk
