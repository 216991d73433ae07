// Import of an export directory. Everything is verified before anything is
// stored: the manifest's file digests, every record's chain link and content,
// and the chain head the manifest names. Then the new records go in with one
// transaction, keeping every column as exported (event id, times, clock,
// tags, causes, chain hash and link), and the catalog is rebuilt from the log.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <future>
#include <map>
#include <regex>
#include <set>
#include <unordered_map>
#include <unordered_set>

#include "core/errors.h"
#include "core/json.h"
#include "engine/chain_verify.h"
#include "engine/export_dir.h"
#include "engine/payload_text.h"
#include "engine/record_columns.h"
#include "engine/store.h"

namespace velk {
namespace {

constexpr int64_t kMaxImportBytes = int64_t{1} << 30;
constexpr size_t kMaxImportRecords = 2000000;
// The store's clock moves up to the newest time it holds; past the year 3000
// it would near the end of its range.
constexpr int64_t kLatestClock = int64_t{32503680000000} << 16;

std::string read_bounded(const std::string& dir, const std::string& name) {
  const std::string path = dir + "/" + name;
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) {
    if (errno == ENOENT) throw ValueError(dir + " holds no " + name + "; it is not an export directory");
    throw OSError("cannot open " + path + ": " + std::strerror(errno));
  }
  struct stat st;
  if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode) || st.st_size > kMaxImportBytes) {
    ::close(fd);
    throw ValueError(path + " is not a regular file of at most " + std::to_string(kMaxImportBytes >> 20) + " MiB");
  }
  std::string out(static_cast<size_t>(st.st_size), '\0');
  size_t got = 0;
  while (got < out.size()) {
    ssize_t n = ::read(fd, out.data() + got, out.size() - got);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    got += static_cast<size_t>(n);
  }
  ::close(fd);
  out.resize(got);
  return out;
}

Error refused(const std::string& why) { return ValueError("import refused, nothing was imported: " + why); }

const Value& member(const Value& v, const char* key, const char* where) {
  const Value* m = v.get(key);
  if (!m) throw refused(std::string(where) + " lacks '" + key + "'");
  return *m;
}

std::string text_of(const Object& row, std::string_view key) {
  const Value* v = row.find(key);
  return v && v->is_str() ? v->as_str() : std::string();
}

bool chain_only(const Object& row) {
  const Value* v = row.find("chain_only");
  return v && v->truthy();
}

std::string verified_file(const std::string& dir, const std::string& name, const Value& digest) {
  std::string content = read_bounded(dir, name);
  if (!digest.is_str() || to_hex(sha256(content)) != digest.as_str())
    throw refused(name + " does not match its SHA-256 in MANIFEST.json");
  return content;
}

// The manifest's digests against the files, and records.json parsed. The
// lineage files are checked on a thread of their own while records.json is
// read.
Value verified_records(const std::string& dir, const Value& manifest) {
  const Value& files = member(manifest, "files", "MANIFEST.json");
  if (!files.is_object() || !files.get("records.json"))
    throw refused("MANIFEST.json lists no records.json");
  static const std::regex lineage_name("lineage/[A-Za-z0-9_-]+\\.md");
  for (const auto& [name, digest] : files.as_object())
    if (name != "records.json" && !std::regex_match(name, lineage_name))
      throw refused("MANIFEST.json names an unexpected file '" + name + "'");
  std::future<void> lineage = std::async(std::launch::async, [&] {
    for (const auto& [name, digest] : files.as_object())
      if (name != "records.json") verified_file(dir, name, digest);
  });
  Value records;
  std::exception_ptr failed;
  try {
    records = parse_json(verified_file(dir, "records.json", *files.get("records.json")));
  } catch (...) {
    failed = std::current_exception();
  }
  lineage.get();
  if (failed) std::rethrow_exception(failed);
  const Value* format = records.get("format");
  if (!format || !format->is_str() || format->as_str() != kExportFormat)
    throw refused("records.json is not a velk export");
  const Value& list = member(records, "records", "records.json");
  if (!list.is_list()) throw refused("records.json 'records' is not a list");
  if (list.as_list().size() > kMaxImportRecords)
    throw refused("records.json holds more than " + std::to_string(kMaxImportRecords) + " records");
  return records;
}

struct Verified {
  std::map<std::string, ChainVerifier> chains;  // by tenant
  int64_t memories = 0;
};

Verified verify_chains(const List& records) {
  Verified v;
  std::unordered_set<std::string> ids;
  for (size_t i = 0; i < records.size(); ++i) {
    if (!records[i].is_object()) throw refused("record " + std::to_string(i) + " is not an object");
    const Object& row = records[i].as_object();
    const std::string id = text_of(row, "event_id");
    const std::string tenant = text_of(row, "tenant_id");
    if (id.empty() || tenant.empty()) throw refused("record " + std::to_string(i) + " lacks its event_id or tenant_id");
    if (!ids.insert(id).second) throw refused("record " + id + " appears twice");
    const Value* hlc = row.find("hlc");
    if (!hlc || !hlc->is_small_int() || hlc->as_int() < 0 || hlc->as_int() > kLatestClock)
      throw refused("record " + id + " has no clock time this store can take");
    try {
      std::string hash = from_hex(text_of(row, "chain_hash"));
      const Value* prev_hex = row.find("chain_prev");
      std::optional<std::string> prev;
      if (prev_hex && !prev_hex->is_null()) prev = from_hex(text_of(row, "chain_prev"));
      std::optional<RowChainFields> fields;
      if (!chain_only(row)) {
        fields.emplace(row);
        ++v.memories;
      }
      ChainVerifier& chain = v.chains[tenant];
      chain.add(ChainEntry{id, hash, prev ? std::optional<std::string_view>(*prev) : std::nullopt,
                           fields ? &fields->fields : nullptr});
      if (!chain.intact() && !chain.reason().empty()) break;
    } catch (const Error& e) {
      if (e.name() != "ValueError" || e.message().rfind("import refused", 0) == 0) throw;
      throw refused("record " + id + ": " + e.message());
    }
  }
  for (auto& [tenant, chain] : v.chains) {
    chain.finish();
    if (!chain.intact())
      throw refused("the chain of records.json breaks at record " + chain.broken_at() + ": " + chain.reason());
  }
  return v;
}

// The export read and verified whole: files, chains, and the manifest's head
// and count. Nothing of it has touched the store yet.
struct VerifiedExport {
  Value document;  // records.json
  Verified verified;
  List& records() { return document.as_object()["records"].as_list(); }
};

VerifiedExport read_verified_export(const std::string& dir) {
  Value manifest = parse_json(read_bounded(dir, "MANIFEST.json"));
  const Value* format = manifest.get("format");
  if (!format || !format->is_str() || format->as_str() != kExportFormat)
    throw refused("MANIFEST.json is not a velk export manifest");
  VerifiedExport e{verified_records(dir, manifest), {}};
  e.verified = verify_chains(e.records());
  const Value* tenant = manifest.get("tenant_id");
  const Value* head = manifest.get("chain_head");
  if (tenant && tenant->is_str() && head && head->is_str() && e.verified.chains.count(tenant->as_str()) &&
      to_hex(e.verified.chains[tenant->as_str()].head()) != head->as_str())
    throw refused("the chain head of records.json does not match MANIFEST.json");
  const Value* count = manifest.get("record_count");
  if (count && !(*count == Value(e.verified.memories)))
    throw refused("records.json holds " + std::to_string(e.verified.memories) + " memories, MANIFEST.json says " +
                  to_json(*count));
  return e;
}

// Completes a row for the store: a bare link gets neutral content for the
// columns that need some; a memory gets its current importance when the row
// lacks one.
void complete_row(Object& row) {
  if (chain_only(row)) {
    for (const auto& [key, value] : Object{{"payload", ""}, {"tags", "[]"}, {"caused_by", "[]"}, {"importance", 0.0},
                                           {"actor", ""}, {"importance_now", 0.0}})
      if (!row.find(key)) row.set(key, value);
    if (!row.find("deleted_at_ms")) row.set("deleted_at_ms", wall_clock_ms());
  } else if (!row.find("importance_now")) {
    row.set("importance_now", row["importance"]);
  }
}

}  // namespace

std::vector<Object*> Store::rows_to_import(List& records, int64_t& skipped) {
  std::set<std::string> known{"tenant_id"};
  for (const RecordColumn& c : portable_columns(*db_)) known.insert(c.name);
  std::vector<Object*> fresh;
  for (Value& v : records) {
    Object& row = v.as_object();
    const std::string id = text_of(row, "event_id");
    for (const auto& [key, value] : row)
      if (!known.count(key)) throw refused("record " + id + " has a field '" + key + "' this store does not know");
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
  VerifiedExport e = read_verified_export(expand_home(in_dir));
  std::unique_lock lock(mu_);
  check_open();
  int64_t imported = 0, skipped = 0;
  std::set<std::string> tenants;
  std::vector<Object*> fresh = rows_to_import(e.records(), skipped);
  if (!fresh.empty()) {
    std::vector<RecordColumn> columns = portable_columns(*db_);
    const std::string sql = insert_row_sql(columns);
    Statement insert(db_->handle(), sql.c_str());
    uint32_t next_seq = catalog_.max_seq();
    std::unordered_map<std::string, uint32_t> made;
    Transaction tx(*db_);
    for (Object* row : fresh) {
      const std::string tenant = text_of(*row, "tenant_id");
      const bool memory = !chain_only(*row);
      if (memory) {
        ++imported;
        tenants.insert(tenant);
      }
      complete_row(*row);
      insert.bind(1, int64_t{++next_seq})
          .bind(2, int64_t{tenant_index_for(tenant, made)})
          .bind(3, static_cast<int64_t>(memory ? count_code_points(text_of(*row, "payload")) : 0))
          .bind(4, int64_t{memory && embedder_ ? 1 : 0});
      try {
        bind_row(insert, 5, columns, *row);
      } catch (const Error& error) {
        throw refused("record " + text_of(*row, "event_id") + ": " + error.message());
      }
      insert.run();
    }
    tx.commit();
    reload_locked();
  }
  List tenant_list(tenants.begin(), tenants.end());
  Object result{{"imported", imported},
                {"skipped_duplicates", skipped},
                {"reembedded", embedder_ ? imported : 0},
                {"tenants", std::move(tenant_list)},
                {"chain_feature_enabled", settings_.chain_hash}};
  if (settings_.chain_hash) {
    bool intact = true;
    for (const auto& [name, chain] : e.verified.chains)
      intact = intact && chain_report_locked(*db_, name, INT64_MAX).intact;
    result.set("chain_intact_after", intact);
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
