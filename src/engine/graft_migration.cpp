// A write links to its tenant's newest chained record, so the engine never
// wrote a chain start after a tenant's first chained record itself: before
// grafts were recorded, such a start came with an import (which kept an
// export's links as they were), or from an edit of the file. The chain check
// of that time took it when its hash recomputed from the start; an edited
// link, whose hash no longer does, is left to break the chain.
#include "engine/graft_migration.h"

#include <string>
#include <vector>

#include "engine/chain_verify.h"

namespace velk {
namespace {

const std::string kStartsSql =
    std::string("SELECT event_id, scope, mem_type, payload, tags, caused_by, importance, actor, ts_ms, hlc, "
                "idempotency_key, chain_hash, chain_prev, chain_only, deleted_at_ms, ") +
    kUndeletedColumn +
    ", seq, tenants.name FROM records JOIN tenants ON tenants.idx = records.tenant_idx "
    "WHERE chain_prev = zeroblob(32) AND length(chain_hash) = 32 AND seq > (SELECT f.seq FROM records AS f "
    "WHERE f.tenant_idx = records.tenant_idx AND length(f.chain_hash) = 32 ORDER BY f.seq LIMIT 1)";
const ChainColumns kColumns{0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15};
constexpr int kSeqColumn = 16, kTenantColumn = 17;

}  // namespace

void record_earlier_grafts(SqliteDb& db) {
  const std::string start(32, '\0');
  std::vector<int64_t> grafts;
  {
    Statement s(db.handle(), kStartsSql.c_str());
    while (s.step())
      if (row_hash_holds(db, s, kColumns, s.text(kTenantColumn), start)) grafts.push_back(s.int64(kSeqColumn));
  }
  for (int64_t seq : grafts) db.prepare("INSERT OR IGNORE INTO chain_grafts(seq) VALUES(?)").bind(1, seq).run();
}

}  // namespace velk
