// Backfilling embeddings: the tenant's live records written while no
// embedder was active get a vector now. Embeddings are derived data outside
// the chain, so the chain is untouched; records that have one are skipped.
//
// It works in lock slices (lock_slice.h): the records lacking a vector are
// read a slice at a time, embedded without the lock, and marked a batch at a
// time; a record deleted or embedded meanwhile is left as it is.
#include "core/json.h"
#include "engine/store.h"

namespace velk {
namespace {

constexpr size_t kEmbedBatch = 256;  // records read, embedded and marked together

struct Unembedded {
  uint32_t seq;
  std::string payload;
  std::vector<std::string> tags;
};

}  // namespace

std::string Store::reembed(const std::string& tenant) {
  check_open();
  int64_t scanned = 0, already = 0, no_text = 0, errors = 0, embedded = 0;
  for (uint32_t doc = 0, end = UINT32_MAX; embedder_ && doc < end;) {
    std::vector<Unembedded> batch;
    {
      std::shared_lock lock = read_slice();
      const TenantState* t = catalog_.tenant(tenant);
      if (!t) break;
      if (end == UINT32_MAX) end = static_cast<uint32_t>(t->docs.size());
      ReaderLease db = lease_reader();
      for (LockSlice slice; doc < end && batch.size() < kEmbedBatch && !slice.over(); ++doc) {
        const uint32_t seq = t->docs[doc];
        const RecordMeta& r = catalog_.record(seq);
        if (r.deleted) continue;
        ++scanned;
        if (r.embedded) {
          ++already;
          continue;
        }
        try {
          batch.push_back({seq, payload_of(*db, seq), tags_of(r)});
        } catch (const std::exception&) {
          ++errors;
        }
      }
    }
    std::vector<std::pair<uint32_t, DocFeatures>> ready;
    for (const Unembedded& u : batch) {
      try {
        DocFeatures f = features_of(u.payload, u.tags);
        if (f.vector.empty())
          ++no_text;
        else
          ready.emplace_back(u.seq, std::move(f));
      } catch (const std::exception&) {
        ++errors;
      }
    }
    if (!ready.empty()) embedded += mark_embedded(tenant, ready);
  }
  Object o;
  o.set("tenant_id", tenant);
  o.set("embedder_active", embedder_ != nullptr);
  o.set("scanned", scanned);
  o.set("embedded", embedded);
  o.set("already_embedded", already);
  o.set("skipped_no_text", no_text);
  o.set("errors", errors);
  return to_json(o);
}

int64_t Store::mark_embedded(const std::string& tenant, const std::vector<std::pair<uint32_t, DocFeatures>>& ready) {
  std::unique_lock lock = write_slice();
  TenantState* t = catalog_.tenant(tenant);
  std::vector<const std::pair<uint32_t, DocFeatures>*> fresh;
  for (const auto& item : ready) {
    const RecordMeta& r = catalog_.record(item.first);
    if (!r.deleted && !r.embedded) fresh.push_back(&item);
  }
  Transaction tx(*db_);
  for (const auto* item : fresh)
    db_->prepare("UPDATE records SET embedded = 1 WHERE seq = ?").bind(1, int64_t{item->first}).run();
  tx.commit();
  for (const auto* item : fresh) {
    const auto& [seq, f] = *item;
    RecordMeta& r = catalog_.record(seq);
    r.embedded = true;
    t->vectors.set(r.doc, f.vector);
    if (t->graph) t->graph->add(seq, t->vectors.packed(r.doc));
    features_->append(seq, f);
  }
  return static_cast<int64_t>(fresh.size());
}

}  // namespace velk
