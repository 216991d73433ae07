// Import of an export directory. Everything is verified before anything is
// stored: the manifest's file digests, every record's tenant, clock, chain
// link and content, and the chain head the manifest names; within the export
// a chain starts only at its first record or at one marked as a graft.
// records.json is checked record by record as it is read, so a file that is
// no export is refused before much of it is held. Then the new records go in
// with one transaction, keeping every column as exported (event id, times,
// clock, tags, causes, chain hash and link); a chain start that lands after
// the tenant's first chained record here is recorded as a graft; the
// tenant's chain in the store is verified with them, and the catalog is
// rebuilt from the log.
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <future>
#include <regex>
#include <set>
#include <unordered_map>
#include <unordered_set>
#include <utility>

#include "core/errors.h"
#include "core/fd.h"
#include "core/home_dir.h"
#include "core/json.h"
#include "core/regular_file.h"
#include "engine/chain_verify.h"
#include "engine/export_dir.h"
#include "engine/ids_and_clock.h"
#include "engine/payload_text.h"
#include "engine/record_columns.h"
#include "engine/store.h"

namespace velk {
namespace {

constexpr int64_t kMaxImportBytes = int64_t{1} << 30;
// An export's manifest names one file per lineage tree; export itself only
// recognises a manifest up to this size.
constexpr int64_t kMaxManifestBytes = int64_t{64} << 20;
constexpr size_t kMaxImportRecords = 2000000;
// How far ahead of the store's clock an imported record's time may be: the
// clock never moves back, so a time far ahead would stamp every later write.
constexpr int64_t kClockSlackMs = 24 * 3600 * 1000;

Error refused(const std::string& why) { return ValueError("import refused, nothing was imported: " + why); }

std::string read_bounded(const std::string& dir, const std::string& name, int64_t limit) {
  const std::string path = dir + "/" + name;
  int opened;
  try {
    opened = open_regular_file(path);
  } catch (const Error& e) {
    throw refused(e.message());
  }
  if (opened < 0) throw ValueError(dir + " holds no " + name + "; it is not an export directory");
  Fd fd(opened);
  struct stat st;
  if (::fstat(fd.get(), &st) != 0) throw OSError("cannot inspect " + path + ": " + std::strerror(errno));
  if (st.st_size > limit) throw refused(path + " is larger than " + std::to_string(limit >> 20) + " MiB");
  std::string out(static_cast<size_t>(st.st_size), '\0');
  size_t got = 0;
  while (got < out.size()) {
    ssize_t n = ::read(fd.get(), out.data() + got, out.size() - got);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) throw OSError("cannot read " + path + ": " + std::strerror(errno));
    if (n == 0) break;
    got += static_cast<size_t>(n);
  }
  out.resize(got);
  return out;
}

// An export file read as JSON, its shape checked as it is read (see
// parse_json_records); nullopt when its top level is no object.
std::optional<Object> read_json(const std::string& text, const std::string& name,
                                const std::function<bool(std::string_view, std::string_view)>& keep,
                                const std::function<void(std::string_view, Object&&)>& each) {
  try {
    return parse_json_records(text, keep, each);
  } catch (const Error& e) {
    if (e.name() != "JSONDecodeError") throw;
    throw refused(name + " is not valid JSON of an export: " + e.message());
  }
}

std::string text_of(const Object& row, std::string_view key) {
  const Value* v = row.find(key);
  return v && v->is_str() ? v->as_str() : std::string();
}

bool chain_only(const Object& row) {
  const Value* v = row.find("chain_only");
  return v && v->truthy();
}

// Whether the row starts a chain the export's store recorded as a graft.
bool chain_graft(const Object& row) {
  const Value* v = row.find("chain_graft");
  return v && v->truthy();
}

// Whether the row's chain link is the all-zero start of a chain.
bool starts_chain(const Object& row) {
  const std::string prev = text_of(row, "chain_prev");
  return !text_of(row, "chain_hash").empty() && !prev.empty() && prev.find_first_not_of('0') == std::string::npos;
}

bool is_integer(const Value* v) { return v && v->is_small_int(); }

std::string verified_file(const std::string& dir, const std::string& name, const Value& digest, int64_t limit) {
  std::string content = read_bounded(dir, name, limit);
  if (!digest.is_str() || to_hex(sha256(content)) != digest.as_str())
    throw refused(name + " does not match its SHA-256 in MANIFEST.json");
  return content;
}

// What the store tells an import before it reads anything.
struct ImportRules {
  std::set<std::string, std::less<>> fields;  // a record's fields this store knows
  int64_t latest_ms = 0;                      // the latest time a record may carry
};

// The manifest: the tenant the export belongs to, and the files it vouches for.
struct Manifest {
  std::string tenant;
  Object files;
  Value head, count;
};

Manifest read_manifest(const std::string& dir) {
  static const std::regex lineage_name("lineage/[A-Za-z0-9_-]+\\.md");
  size_t named = 0;
  auto keep = [&](std::string_view where, std::string_view key) {
    if (where.empty())
      return key == "format" || key == "tenant_id" || key == "chain_head" || key == "record_count" || key == "files";
    if (where != "files") return false;
    if (key != "records.json" && !std::regex_match(key.begin(), key.end(), lineage_name))
      throw refused("MANIFEST.json names an unexpected file '" + std::string(key) + "'");
    if (++named > kMaxImportRecords + 1) throw refused("MANIFEST.json names more files than an export holds");
    return true;
  };
  auto no_list = [](std::string_view, Object&&) { throw refused("MANIFEST.json is not a velk export manifest"); };
  std::optional<Object> m = read_json(read_bounded(dir, "MANIFEST.json", kMaxManifestBytes), "MANIFEST.json", keep,
                                      no_list);
  const Value* format = m ? m->find("format") : nullptr;
  if (!format || !format->is_str() || format->as_str() != kExportFormat)
    throw refused("MANIFEST.json is not a velk export manifest");
  Manifest out;
  out.tenant = text_of(*m, "tenant_id");
  if (out.tenant.empty()) throw refused("MANIFEST.json names no tenant");
  const Value* files = m->find("files");
  if (!files || !files->is_object() || !files->get("records.json")) throw refused("MANIFEST.json lists no records.json");
  out.files = files->as_object();
  if (const Value* head = m->find("chain_head")) out.head = *head;
  if (const Value* count = m->find("record_count")) out.count = *count;
  return out;
}

// The fields a record that holds only its chain link may carry.
const std::set<std::string, std::less<>> kLinkFields{"event_id",      "tenant_id",     "scope",      "mem_type",
                                                      "ts_ms",         "hlc",           "chain_hash", "chain_prev",
                                                      "deleted_at_ms", "delete_reason", "chain_only",
                                                      "chain_graft"};

// Checks the records of one tenant's export one by one, in file order.
class RecordCheck {
 public:
  RecordCheck(const std::string& tenant, int64_t latest_ms) : tenant_(tenant), latest_ms_(latest_ms) {}

  size_t count() const { return count_; }
  int64_t memories() const { return memories_; }
  const ChainVerifier& chain() const { return chain_; }

  void take(const Object& row) {
    if (++count_ > kMaxImportRecords)
      throw refused("records.json holds more than " + std::to_string(kMaxImportRecords) + " records");
    const std::string id = text_of(row, "event_id");
    const std::string tenant = text_of(row, "tenant_id");
    const std::string at = "record " + std::to_string(count_ - 1);
    if (id.empty() || tenant.empty()) throw refused(at + " lacks its event_id or tenant_id");
    if (tenant != tenant_)
      throw refused("record " + id + " belongs to tenant '" + tenant + "', not to '" + tenant_ +
                    "', the tenant MANIFEST.json names");
    if (!ids_.insert(id).second) throw refused("record " + id + " appears twice");
    check_times(row, id);
    if (chain_only(row))
      check_link(row, id);
    else
      check_memory(row, id);
    add_to_chain(row, id);
  }

  void finish() {
    chain_.finish();
    if (!chain_.intact()) throw broken();
  }

 private:
  void check_times(const Object& row, const std::string& id) const {
    const Value* hlc = row.find("hlc");
    const Value* ts = row.find("ts_ms");
    if (!is_integer(hlc) || hlc->as_int() < 0 || hlc_wall_ms(hlc->as_int()) > latest_ms_ ||
        (is_integer(ts) && ts->as_int() > latest_ms_))
      throw refused("record " + id + " has no clock time this store can take: it must lie no more than a day "
                    "ahead of the store's clock");
  }

  // A bare link carries no content and stands for a deleted record.
  static void check_link(const Object& row, const std::string& id) {
    for (const auto& [key, value] : row)
      if (!kLinkFields.count(key))
        throw refused("record " + id + " is a bare chain link but carries '" + key + "'");
    if (!is_integer(row.find("deleted_at_ms")))
      throw refused("record " + id + " is a bare chain link without the time its record was deleted");
  }

  void check_memory(const Object& row, const std::string& id) {
    const Value* deleted = row.find("deleted_at_ms");
    if (deleted && !deleted->is_null())
      throw refused("record " + id + " is deleted but carries its content; an export holds deleted records "
                    "as bare chain links");
    for (const char* key : {"importance", "importance_now"}) {
      const Value* v = row.find(key);
      if (v && v->is_number() && !(v->as_double() >= 0.0 && v->as_double() <= 1.0))
        throw refused("record " + id + " has an " + key + " outside 0 to 1");
    }
    ++memories_;
  }

  void add_to_chain(const Object& row, const std::string& id) {
    try {
      std::string hash = from_hex(text_of(row, "chain_hash"));
      const Value* prev_hex = row.find("chain_prev");
      std::optional<std::string> prev;
      if (prev_hex && !prev_hex->is_null()) prev = from_hex(text_of(row, "chain_prev"));
      std::optional<RowChainFields> fields;
      if (!chain_only(row)) fields.emplace(row);
      if (!chain_.add(ChainEntry{id, hash, prev ? std::optional<std::string_view>(*prev) : std::nullopt,
                                 fields ? &fields->fields : nullptr, chain_graft(row)}))
        throw broken();
    } catch (const Error& e) {
      if (e.name() != "ValueError" || e.message().rfind("import refused", 0) == 0) throw;
      throw refused("record " + id + ": " + e.message());
    }
  }

  Error broken() const {
    return refused("the chain of records.json breaks at record " + chain_.broken_at() + ": " + chain_.reason());
  }

  const std::string tenant_;
  const int64_t latest_ms_;
  std::unordered_set<std::string> ids_;
  ChainVerifier chain_;
  size_t count_ = 0;
  int64_t memories_ = 0;
};

// records.json read and checked record by record against the manifest's
// tenant and the store's rules.
List read_records(const std::string& content, const Manifest& manifest, const ImportRules& rules,
                  RecordCheck& check) {
  List records;
  bool listed = false;
  auto keep = [&](std::string_view where, std::string_view key) {
    if (where.empty() && key == "records" && std::exchange(listed, true))
      throw refused("records.json names 'records' twice");
    if (where.empty()) return key == "format" || key == "tenant_id" || key == "records";
    if (where != "records") return false;
    if (!rules.fields.count(key))
      throw refused("record " + std::to_string(check.count()) + " has a field '" + std::string(key) +
                    "' this store does not know");
    return true;
  };
  auto each = [&](std::string_view key, Object&& row) {
    if (key != "records") return;
    check.take(row);
    records.emplace_back(std::move(row));
  };
  std::optional<Object> document = read_json(content, "records.json", keep, each);
  const Value* format = document ? document->find("format") : nullptr;
  if (!format || !format->is_str() || format->as_str() != kExportFormat)
    throw refused("records.json is not a velk export");
  const Value* tenant = document->find("tenant_id");
  if (tenant && !(tenant->is_str() && tenant->as_str() == manifest.tenant))
    throw refused("records.json and MANIFEST.json name different tenants");
  const Value* list = document->find("records");
  if (!list) throw refused("records.json lacks 'records'");
  if (!list->is_list()) throw refused("records.json 'records' is not a list");
  check.finish();
  return records;
}

// The export read and verified whole: files, the chain, and the manifest's
// head and count. Nothing of it has touched the store yet.
struct VerifiedExport {
  std::string tenant;
  List records;
};

VerifiedExport read_verified_export(const std::string& dir, const ImportRules& rules) {
  Manifest manifest = read_manifest(dir);
  // The lineage files are checked on a thread of their own while
  // records.json is read.
  std::future<void> lineage = std::async(std::launch::async, [&] {
    for (const auto& [name, digest] : manifest.files)
      if (name != "records.json") verified_file(dir, name, digest, kMaxImportBytes);
  });
  RecordCheck check(manifest.tenant, rules.latest_ms);
  VerifiedExport e{manifest.tenant, {}};
  std::exception_ptr failed;
  try {
    const std::string content = verified_file(dir, "records.json", *manifest.files.find("records.json"), kMaxImportBytes);
    e.records = read_records(content, manifest, rules, check);
  } catch (...) {
    failed = std::current_exception();
  }
  lineage.get();
  if (failed) std::rethrow_exception(failed);
  if (manifest.head.is_str() && to_hex(check.chain().head()) != manifest.head.as_str())
    throw refused("the chain head of records.json does not match MANIFEST.json");
  if (!manifest.count.is_null() && !(manifest.count == Value(check.memories())))
    throw refused("records.json holds " + std::to_string(check.memories()) + " memories, MANIFEST.json says " +
                  to_json(manifest.count));
  return e;
}

// Completes a row for the store: a bare link gets neutral content for the
// columns that need some; a memory gets its current importance when the row
// lacks one.
void complete_row(Object& row) {
  if (chain_only(row)) {
    for (const auto& [key, value] : Object{{"payload", ""}, {"tags", "[]"}, {"caused_by", "[]"}, {"importance", 0.0},
                                           {"actor", ""}, {"importance_now", 0.0}})
      row.set(key, value);
  } else if (!row.find("importance_now")) {
    row.set("importance_now", row["importance"]);
  }
}

}  // namespace

std::vector<Object*> Store::rows_to_import(List& records, int64_t& skipped) {
  std::vector<Object*> fresh;
  for (Value& v : records) {
    Object& row = v.as_object();
    const std::string id = text_of(row, "event_id");
    uint32_t seq = catalog_.find(id);
    if (seq == 0) {
      fresh.push_back(&row);
    } else if (catalog_.tenant_at(catalog_.record(seq).tenant).name != text_of(row, "tenant_id")) {
      throw refused("event id " + id + " already belongs to another tenant here");
    } else {
      skipped += !chain_only(row);
    }
  }
  return fresh;
}

bool Store::holds_chain(int64_t tenant) {
  Statement& s = db_->prepare("SELECT 1 FROM records WHERE tenant_idx = ? AND length(chain_hash) > 0 LIMIT 1");
  StatementScope scope(s);
  s.bind(1, tenant);
  return s.step();
}

std::string Store::idempotency_owner(int64_t tenant, const std::string& key) {
  if (key.empty()) return "";
  Statement& s = db_->prepare("SELECT event_id FROM records WHERE tenant_idx = ? AND idempotency_key = ?");
  StatementScope scope(s);
  s.bind(1, tenant).bind(2, std::string_view(key));
  return s.step() ? std::string(s.text(0)) : "";
}

uint32_t Store::tenant_index_for(const std::string& name, std::unordered_map<std::string, uint32_t>& made) {
  if (const TenantState* t = catalog_.tenant(name)) return t->index;
  auto it = made.find(name);
  if (it != made.end()) return it->second;
  db_->prepare("INSERT INTO tenants(name, created_ms) VALUES(?, ?)")
      .bind(1, std::string_view(name))
      .bind(2, wall_clock_ms())
      .run();
  return made[name] = static_cast<uint32_t>(db_->last_insert_rowid());
}

std::string Store::import_export(const std::string& in_dir) {
  check_open();
  ImportRules rules;
  {
    std::shared_lock lock(mu_);
    check_open();
    ReaderLease db = lease_reader();
    for (const RecordColumn& c : portable_columns(*db)) rules.fields.insert(c.name);
    rules.fields.insert("tenant_id");
    rules.fields.insert("chain_graft");
    rules.latest_ms = std::max(wall_clock_ms(), hlc_wall_ms(clock_.high_water())) + kClockSlackMs;
  }
  VerifiedExport e = read_verified_export(expand_user(in_dir), rules);
  std::unique_lock lock(mu_);
  check_open();
  int64_t imported = 0, skipped = 0;
  std::vector<Object*> fresh = rows_to_import(e.records, skipped);
  std::optional<ChainReport> chain;
  if (!fresh.empty()) {
    std::vector<RecordColumn> columns = portable_columns(*db_);
    const std::string sql = insert_row_sql(columns);
    Statement insert(db_->handle(), sql.c_str());
    uint32_t next_seq = catalog_.max_seq();
    std::unordered_map<std::string, uint32_t> made;
    std::unordered_set<std::string> fresh_ids;
    // A tenant that keeps a chain here takes no record beside it.
    const TenantState* held = catalog_.tenant(e.tenant);
    const bool chained = settings_.chain_hash && held && !held->docs.empty();
    Transaction tx(*db_);
    const int64_t tenant = tenant_index_for(e.tenant, made);
    // A chain that starts after the tenant's first chained record is a
    // graft, recorded so that the chain check accepts that start alone.
    bool started = holds_chain(tenant);
    for (Object* row : fresh) {
      const std::string id = text_of(*row, "event_id");
      if (chained && text_of(*row, "chain_hash").empty())
        throw refused("record " + id + " carries no chain hash, and tenant " + e.tenant + " here keeps a chain");
      if (std::string other = idempotency_owner(tenant, text_of(*row, "idempotency_key")); !other.empty())
        throw refused("record " + id + ": its idempotency key is record " + other + "'s already");
      const bool memory = !chain_only(*row);
      imported += memory;
      fresh_ids.insert(id);
      complete_row(*row);
      insert.bind(1, int64_t{++next_seq})
          .bind(2, tenant)
          .bind(3, static_cast<int64_t>(memory ? count_code_points(text_of(*row, "payload")) : 0))
          .bind(4, int64_t{memory && embedder_ ? 1 : 0});
      try {
        bind_row(insert, 5, columns, *row);
      } catch (const Error& error) {
        throw refused("record " + id + ": " + error.message());
      }
      insert.run();
      if (starts_chain(*row) && started)
        db_->prepare("INSERT INTO chain_grafts(seq) VALUES(?)").bind(1, int64_t{next_seq}).run();
      started = started || !text_of(*row, "chain_hash").empty();
    }
    // The records joined to what the tenant holds here must verify as one
    // chain; a break before them was there already.
    if (settings_.chain_hash) {
      chain = chain_report_locked(*db_, e.tenant, INT64_MAX);
      if (!chain->intact && fresh_ids.count(chain->broken_at))
        throw refused("the chain of tenant " + e.tenant + " here would break at record " + chain->broken_at + ": " +
                      chain->reason);
    }
    tx.commit();
    reload_locked();
  }
  List tenants;
  if (imported > 0) tenants.emplace_back(e.tenant);
  Object result{{"imported", imported},
                {"skipped_duplicates", skipped},
                {"reembedded", embedder_ ? imported : 0},
                {"tenants", std::move(tenants)},
                {"chain_feature_enabled", settings_.chain_hash}};
  if (settings_.chain_hash) {
    if (!chain) chain = chain_report_locked(*db_, e.tenant, INT64_MAX);
    result.set("chain_intact_after", chain->intact);
  }
  return to_json(result);
}

void Store::reload_locked() {
  features_->sync();
  features_.reset();
  catalog_ = Catalog();
  load_tenants();
  load_records();
  load_features();
  load_weights();
  if (settings_.hnsw) load_graphs();
}

}  // namespace velk
