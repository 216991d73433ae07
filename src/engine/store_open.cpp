// Opening a store: lock it, open the database, and rebuild the in-memory
// catalog and indexes from the records, reusing the catalog snapshot, the
// feature log and the saved graphs where they are intact.
#include <chrono>
#include <unordered_map>

#include "core/errors.h"
#include "core/home_dir.h"
#include "core/private_files.h"
#include "engine/engine_errors.h"
#include "engine/long_lists.h"
#include "engine/payload_text.h"
#include "engine/schema.h"
#include "engine/store.h"
#include "engine/string_list_codec.h"

namespace velk {
namespace {

// How much of the feature log one read slice takes when vectors are loaded:
// a few thousand entries, far more than the largest.
constexpr size_t kVectorReadBytes = size_t{4} << 20;

// The connection's page cache once the store is open, in KiB. SQLite's
// default (2 MiB) is smaller than the database of ten thousand memories, so
// each recall read its records' pages from the file again (a system call
// and a copy each). Set after the open, whose one pass over the records
// would only fill it with pages no recall asks for.
constexpr const char* kPageCachePragma = "PRAGMA cache_size=-16384";

}  // namespace

Store::Store(const std::string& data_dir, const StoreSettings& settings)
    : files_(expand_user(data_dir)), settings_(settings) {
  auto started = std::chrono::steady_clock::now();
  embedder_ = make_embedder(settings.embedding);
  dim_ = embedder_ ? embedder_->dim() : 0;
  make_private_dirs(files_.dir);
  lock_ = std::make_unique<StoreLock>(files_.lock());
  open_database();
  drop_unfinished_imports();
  drop_pending_lists(*db_);
  load_tenants();
  // Vectors held from the open come from the feature log, which a catalog
  // snapshot saves a read of only when they are not.
  std::optional<SnapshotMark> covered = vectors_at_open() ? std::nullopt : load_snapshot();
  load_records(covered ? covered->seq : 0);
  if (covered)
    attach_features(covered->features_end);
  else
    load_features();
  load_weights();
  if (settings_.hnsw) load_graphs();
  db_->exec(kPageCachePragma);
  opened_ms_ = wall_clock_ms();
  open_seconds_ = std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count();
}

Store::~Store() {
  try {
    close();
  } catch (...) {
    // Nothing a destructor can report; the database stays consistent.
  }
}

void Store::open_database() {
  touch_private_file(files_.database());
  const char* sync = settings_.full_sync ? "PRAGMA synchronous=FULL" : "PRAGMA synchronous=NORMAL";
  db_ = std::make_unique<SqliteDb>(files_.database(), true, sync);
  database_file_ = db_->file();
  db_->exec("PRAGMA journal_size_limit=67108864");
  prepare_schema(*db_);
  Statement& get = db_->prepare("SELECT value FROM meta WHERE key = 'store_id'");
  {
    StatementScope scope(get);
    if (get.step()) store_id_ = std::string(get.text(0));
  }
  if (store_id_.empty()) {
    store_id_ = new_uuid_v4();
    db_->prepare("INSERT INTO meta(key, value) VALUES('store_id', ?)")
        .bind(1, std::string_view(store_id_))
        .run();
  }
}

void Store::load_tenants() {
  Statement& s = db_->prepare("SELECT idx, name FROM tenants ORDER BY idx");
  StatementScope scope(s);
  while (s.step()) catalog_.add_tenant(std::string(s.text(1)), static_cast<uint32_t>(s.int64(0)), dim_);
}

void Store::load_records(uint32_t after, uint32_t through) {
  std::vector<std::pair<uint32_t, std::string>> superseded_by;
  std::string joined;
  {
    Statement& s = db_->prepare("SELECT max(seq) FROM records");
    StatementScope scope(s);
    if (s.step() && !s.is_null(0)) catalog_.reserve(static_cast<uint32_t>(s.int64(0)));
  }
  {
    Statement& s = db_->prepare(
        "SELECT seq, event_id, tenant_idx, scope, mem_type, payload_chars, tags, caused_by, "
        "importance_now, ts_ms, hlc, idempotency_key, chain_hash, embedded, deleted_at_ms, "
        "delete_reason, superseded_at_ms, superseded_by, last_replayed_ms FROM records WHERE seq > ? "
        "AND seq <= ? ORDER BY seq");
    StatementScope scope(s);
    s.bind(1, static_cast<int64_t>(after)).bind(2, static_cast<int64_t>(through));
    while (s.step()) {
      uint32_t seq = static_cast<uint32_t>(s.int64(0));
      RecordMeta r;
      r.event_id = std::string(s.text(1));
      r.tenant = static_cast<uint32_t>(s.int64(2));
      TenantState& t = catalog_.tenant_at(r.tenant);
      r.scope = parse_scope(s.text(3)).value_or(Scope::Workspace);
      r.mem_type = parse_mem_type(s.text(4)).value_or(MemType::LongTerm);
      r.payload_chars = static_cast<uint32_t>(s.int64(5));
      for (const std::string& tag : decode_string_list(s.text(6))) {
        r.tags.push_back(catalog_.intern_tag(tag));
        r.pinned_tag = r.pinned_tag || tag == kPinTag;
      }
      std::vector<std::string> caused_by = decode_string_list(stored_list(*db_, s.text(7), joined));
      r.importance = static_cast<float>(s.real(8));
      r.ts_ms = s.int64(9);
      r.hlc = s.int64(10);
      if (!s.is_null(11)) t.idempotency[std::string(s.text(11))] = seq;
      std::string_view hash = s.blob(12);
      if (hash.size() == t.chain_head.size()) std::copy(hash.begin(), hash.end(), t.chain_head.begin());
      r.embedded = s.int64(13) != 0;
      if (!s.is_null(14)) {
        r.deleted = true;
        r.deleted_at_ms = s.int64(14);
        r.revoked = s.text(15) == "revoke";
      }
      if (!s.is_null(16)) {
        r.superseded_at_ms = s.int64(16);
        superseded_by.emplace_back(seq, std::string(s.text(17)));
      }
      if (!s.is_null(18)) r.last_replayed_ms = s.int64(18);
      clock_.observe(r.hlc);
      r.doc = static_cast<uint32_t>(t.docs.size());
      t.docs.push_back(seq);
      t.doc_ts.push_back(r.ts_ms);
      catalog_.add(seq, std::move(r), caused_by);
    }
  }
  for (const auto& [seq, by] : superseded_by) catalog_.record(seq).superseded_by = catalog_.find(by);
  for (const char* sql : {"SELECT max(hlc) FROM record_events", "SELECT max(hlc) FROM feedback",
                          "SELECT max(hlc) FROM revocations"}) {
    Statement& s = db_->prepare(sql);
    StatementScope scope(s);
    if (s.step() && !s.is_null(0)) clock_.observe(s.int64(0));
  }
}

void Store::load_features() {
  vectors_held_ = vectors_at_open();
  features_ = open_feature_log();
  features_->load([&](uint32_t seq, const FeatureView& f) { index_logged(seq, f); });
  index_the_rest();
}

void Store::index_logged(uint32_t seq, const FeatureView& f) {
  if (!catalog_.has(seq)) return;
  const RecordMeta& r = catalog_.record(seq);
  TenantState& t = catalog_.tenant_at(r.tenant);
  if (r.doc < t.text.size()) {  // a later entry for an indexed record: a new vector
    if (vectors_held_ && f.vector) t.vectors.set(r.doc, f.scale, f.vector);
    return;
  }
  while (t.text.size() < r.doc) rebuild_features(t, t.docs[t.text.size()]);
  t.text.add_packed(r.doc, f.length, f.terms, f.term_count);
  if (vectors_held_ && f.vector && r.embedded) t.vectors.set(r.doc, f.scale, f.vector);
}

void Store::index_the_rest() {
  catalog_.for_each_tenant([&](TenantState& t) {
    while (t.text.size() < t.docs.size()) rebuild_features(t, t.docs[t.text.size()]);
  });
}

std::unique_ptr<FeatureLog> Store::open_feature_log() const {
  FeatureLogIdentity identity{store_id_, embedder_ ? embedder_->id() : "", static_cast<uint32_t>(dim_)};
  return std::make_unique<FeatureLog>(files_.features(), identity);
}

void Store::attach_features(size_t from) {
  vectors_held_ = false;
  features_ = open_feature_log();
  features_->attach();
  features_->visit(from, [&](uint32_t seq, const FeatureView& f) { index_logged(seq, f); });
  index_the_rest();
}

// Rebuilds one record's features from its stored payload.
void Store::rebuild_features(TenantState& t, uint32_t seq) {
  const RecordMeta& r = catalog_.record(seq);
  DocFeatures f = features_of(payload_of(*db_, seq), tags_of(r));
  if (!r.embedded) f.vector = QuantizedVector();
  index_record(t, seq, f);
  features_->append(seq, f);
  ++features_rebuilt_;
}

void Store::hold_vectors() {
  if (vectors_held_) return;
  // The log is read, and the records whose vector it lacks (an append that
  // failed) are looked for, a slice at a time under the shared lock; writers
  // wait only while what they appended meanwhile is read and the vectors are
  // put in place.
  std::unordered_map<uint32_t, FlatVectors> read;  // tenant index -> its vectors
  auto keep = [&](uint32_t seq, const FeatureView& f) {
    if (!f.vector || !catalog_.has(seq)) return;
    const RecordMeta& r = catalog_.record(seq);
    if (r.embedded) read.try_emplace(r.tenant, dim_).first->second.set(r.doc, f.scale, f.vector);
  };
  size_t end = 0;
  for (;;) {
    std::shared_lock lock = read_slice();
    if (vectors_held_) return;
    const size_t next = features_->visit(end, keep, end + kVectorReadBytes);
    if (next == end) break;
    end = next;
  }
  std::unordered_map<uint32_t, uint32_t> looked;                // tenant index -> docs looked at
  std::unordered_map<uint32_t, std::vector<uint32_t>> lacking;  // tenant index -> docs seen lacking
  std::vector<std::string> names;
  {
    std::shared_lock lock = read_slice();
    catalog_.for_each_tenant([&](const TenantState& t) { names.push_back(t.name); });
  }
  for (const std::string& name : names) {
    for (uint32_t doc = 0;;) {
      std::shared_lock lock = read_slice();
      if (vectors_held_) return;
      const TenantState* t = catalog_.tenant(name);
      if (!t) break;
      const auto have = read.find(t->index);
      for (LockSlice slice; doc < t->docs.size() && !slice.over(); ++doc)
        if (catalog_.record(t->docs[doc]).embedded && (have == read.end() || !have->second.has(doc)))
          lacking[t->index].push_back(doc);
      looked[t->index] = doc;
      if (doc == t->docs.size()) break;
    }
  }
  std::unique_lock lock(mu_);
  check_open();
  if (vectors_held_) return;
  features_->visit(end, keep);
  catalog_.for_each_tenant([&](TenantState& t) {
    FlatVectors& vectors = read.try_emplace(t.index, dim_).first->second;
    // Embedded again, as an open would; a vector read since was appended meanwhile.
    auto embed = [&](uint32_t doc) {
      const RecordMeta& r = catalog_.record(t.docs[doc]);
      if (!r.embedded || vectors.has(doc)) return;
      DocFeatures f = features_of(payload_of(*db_, t.docs[doc]), tags_of(r));
      if (!f.vector.empty()) vectors.set(doc, f.vector);
    };
    for (uint32_t doc : lacking[t.index]) embed(doc);
    for (uint32_t doc = looked[t.index]; doc < t.docs.size(); ++doc) embed(doc);
    t.vectors = std::move(vectors);
  });
  vectors_held_ = true;
}

void Store::load_weights() {
  Statement& s = db_->prepare(
      "SELECT tenant_idx, similarity, recency, causal_proximity, importance, tag_overlap "
      "FROM recall_weights");
  StatementScope scope(s);
  while (s.step()) {
    SignalWeights& w = catalog_.tenant_at(static_cast<uint32_t>(s.int64(0))).weights;
    w = {s.real(1), s.real(2), s.real(3), s.real(4), s.real(5)};
  }
}

void Store::load_graphs() {
  if (!embedder_) return;
  catalog_.for_each_tenant([&](TenantState& t) {
    t.graph = std::make_unique<HnswGraph>(dim_);
    // A graph saved beside a feature log of another analyzer or embedder
    // holds vectors the current embedder would not produce.
    if (features_->reused()) t.graph->load(files_.hnsw(t.index));
    for (uint32_t doc = 0; doc < t.docs.size(); ++doc) {
      uint32_t seq = t.docs[doc];
      const RecordMeta& r = catalog_.record(seq);
      if (r.deleted) {
        t.graph->remove(seq);
      } else if (t.vectors.has(doc) && !t.graph->contains(seq)) {
        t.graph->add(seq, t.vectors.packed(doc));
      }
    }
  });
}

void Store::index_record(TenantState& t, uint32_t seq, const DocFeatures& f) {
  const RecordMeta& r = catalog_.record(seq);
  t.text.add(r.doc, f.terms);
  if (!f.vector.empty() && vectors_held_) {
    t.vectors.set(r.doc, f.vector);
    if (t.graph && !r.deleted) t.graph->add(seq, t.vectors.packed(r.doc));
  }
}

DocFeatures Store::features_of(const std::string& payload, const std::vector<std::string>& tags) const {
  std::string text = searchable_text(payload, tags);
  std::vector<AnalyzedWord> words = analyze(text);
  DocFeatures f;
  f.terms = count_terms(words, identifier_terms(text));
  if (!words.empty() && words.front().speaker) mark_spoken_turn(f.terms, payload);
  if (embedder_) f.vector = quantize(embedder_->embed(words));
  return f;
}

std::vector<std::string> Store::tags_of(const RecordMeta& r) const {
  std::vector<std::string> out;
  out.reserve(r.tags.size());
  for (uint32_t id : r.tags) out.push_back(catalog_.tag_name(id));
  return out;
}

}  // namespace velk
