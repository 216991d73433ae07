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

// The manifest's digests against the files, and records.json parsed.
Value verified_records(const std::string& dir, const Value& manifest) {
  const Value& files = member(manifest, "files", "MANIFEST.json");
  if (!files.is_object() || !files.get("records.json"))
    throw refused("MANIFEST.json lists no records.json");
  static const std::regex lineage_name("lineage/[A-Za-z0-9_-]+\\.md");
  Value records;
  for (const auto& [name, digest] : files.as_object()) {
    if (name != "records.json" && !std::regex_match(name, lineage_name))
      throw refused("MANIFEST.json names an unexpected file '" + name + "'");
    std::string content = read_bounded(dir, name);
    if (!digest.is_str() || to_hex(sha256(content)) != digest.as_str())
      throw refused(name + " does not match its SHA-256 in MANIFEST.json");
    if (name == "records.json") records = parse_json(content);
  }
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

}  // namespace

std::string Store::import_export(const std::string& in_dir) {
  check_open();
  const std::string dir = expand_home(in_dir);
  Value manifest = parse_json(read_bounded(dir, "MANIFEST.json"));
  const Value* format = manifest.get("format");
  if (!format || !format->is_str() || format->as_str() != kExportFormat)
    throw refused("MANIFEST.json is not a velk export manifest");
  Value document = verified_records(dir, manifest);
  List& records = document.as_object()["records"].as_list();
  Verified verified = verify_chains(records);
  const Value* tenant = manifest.get("tenant_id");
  const Value* head = manifest.get("chain_head");
  if (tenant && tenant->is_str() && head && head->is_str() && verified.chains.count(tenant->as_str()) &&
      to_hex(verified.chains[tenant->as_str()].head()) != head->as_str())
    throw refused("the chain head of records.json does not match MANIFEST.json");
  const Value* count = manifest.get("record_count");
  if (count && !(*count == Value(verified.memories)))
    throw refused("records.json holds " + std::to_string(verified.memories) + " memories, MANIFEST.json says " +
                  to_json(*count));

  std::unique_lock lock(mu_);
  check_open();
  std::vector<RecordColumn> columns = portable_columns(*db_);
  std::set<std::string> known{"tenant_id"};
  for (const RecordColumn& c : columns) known.insert(c.name);
  int64_t imported = 0, skipped = 0;
  std::vector<Object*> fresh;
  std::set<std::string> tenants;
  for (Value& v : records) {
    Object& row = v.as_object();
    for (const auto& [key, value] : row)
      if (!known.count(key)) throw refused("record " + text_of(row, "event_id") + " has a field '" + key + "' this store does not know");
    uint32_t seq = catalog_.find(text_of(row, "event_id"));
    if (seq != 0) {
      if (catalog_.tenant_at(catalog_.record(seq).tenant).name != text_of(row, "tenant_id"))
        throw refused("event id " + text_of(row, "event_id") + " already belongs to another tenant here");
      skipped += !chain_only(row);
      continue;
    }
    fresh.push_back(&row);
  }
  if (!fresh.empty()) {
    std::string sql = insert_row_sql(columns);
    Statement insert(db_->handle(), sql.c_str());
    uint32_t next_seq = catalog_.max_seq();
    std::unordered_map<std::string, int64_t> tenant_index;
    Transaction tx(*db_);
    for (Object* fresh_row : fresh) {
      Object& row = *fresh_row;
      const std::string name = text_of(row, "tenant_id");
      auto it = tenant_index.find(name);
      if (it == tenant_index.end()) {
        const TenantState* t = catalog_.tenant(name);
        int64_t index = t ? t->index : 0;
        if (!t) {
          db_->prepare("INSERT INTO tenants(name, created_ms) VALUES(?, ?)")
              .bind(1, std::string_view(name))
              .bind(2, wall_clock_ms())
              .run();
          index = db_->last_insert_rowid();
        }
        it = tenant_index.emplace(name, index).first;
      }
      if (chain_only(row)) {
        // Only the link travelled: neutral content for the columns that need some.
        for (const auto& [key, value] : Object{{"payload", ""}, {"payload_chars", 0}, {"tags", "[]"},
                                               {"caused_by", "[]"}, {"importance", 0.0}, {"actor", ""},
                                               {"importance_now", 0.0}})
          if (!row.find(key)) row.set(key, value);
        if (!row.find("deleted_at_ms")) row.set("deleted_at_ms", wall_clock_ms());
        row.set("embedded", 0);
      } else {
        ++imported;
        tenants.insert(name);
        row.set("payload_chars", static_cast<int64_t>(count_code_points(text_of(row, "payload"))));
        if (!row.find("importance_now")) row.set("importance_now", row["importance"]);
        row.set("embedded", embedder_ ? 1 : 0);
      }
      insert.bind(1, int64_t{++next_seq}).bind(2, it->second);
      bind_row(insert, 3, columns, row);
      insert.run();
    }
    tx.commit();
    reload_locked();
  }
  Object result;
  result.set("imported", imported);
  result.set("skipped_duplicates", skipped);
  result.set("reembedded", embedder_ ? imported : 0);
  List tenant_list;
  for (const std::string& t : tenants) tenant_list.emplace_back(t);
  result.set("tenants", std::move(tenant_list));
  result.set("chain_feature_enabled", settings_.chain_hash);
  if (settings_.chain_hash) {
    bool intact = true;
    for (const auto& [name, chain] : verified.chains) intact = intact && chain_report_locked(*db_, name, INT64_MAX).intact;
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
