// Backfilling embeddings: the tenant's live records written while no
// embedder was active get a vector now. Embeddings are derived data outside
// the chain, so the chain is untouched; records that have one are skipped.
#include "core/json.h"
#include "engine/store.h"

namespace velk {

std::string Store::reembed(const std::string& tenant) {
  check_open();
  std::unique_lock lock(mu_);
  check_open();
  int64_t scanned = 0, already = 0, no_text = 0, errors = 0;
  std::vector<std::pair<uint32_t, DocFeatures>> embedded;
  TenantState* t = catalog_.tenant(tenant);
  if (embedder_ && t) {
    for (uint32_t seq : t->docs) {
      const RecordMeta& r = catalog_.record(seq);
      if (r.deleted) continue;
      ++scanned;
      if (r.embedded) {
        ++already;
        continue;
      }
      try {
        DocFeatures f = features_of(payload_of(*db_, seq), tags_of(r));
        if (f.vector.empty()) {
          ++no_text;
          continue;
        }
        embedded.emplace_back(seq, std::move(f));
      } catch (const std::exception&) {
        ++errors;
      }
    }
    Transaction tx(*db_);
    for (const auto& [seq, f] : embedded)
      db_->prepare("UPDATE records SET embedded = 1 WHERE seq = ?").bind(1, int64_t{seq}).run();
    tx.commit();
    for (const auto& [seq, f] : embedded) {
      RecordMeta& r = catalog_.record(seq);
      r.embedded = true;
      t->vectors.set(r.doc, f.vector);
      if (t->graph) t->graph->add(seq, t->vectors.packed(r.doc));
      features_->append(seq, f);
    }
  }
  Object o;
  o.set("tenant_id", tenant);
  o.set("embedder_active", embedder_ != nullptr);
  o.set("scanned", scanned);
  o.set("embedded", static_cast<int64_t>(embedded.size()));
  o.set("already_embedded", already);
  o.set("skipped_no_text", no_text);
  o.set("errors", errors);
  return to_json(o);
}

}  // namespace velk
