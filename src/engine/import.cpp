// Import of an export directory. Everything is verified before anything is
// stored: the manifest's file digests, every record's tenant, clock, chain
// link and content, and the chain head the manifest names; within the export
// a chain starts only at its first record or at one marked as a graft (in an
// export written before grafts were marked, anywhere).
// records.json is checked record by record as it is read, so a file that is
// no export is refused before much of it is held. Where the new records join
// the tenant's chain here is checked, and their text analysed, before the
// store is locked for writing; then they go in with one transaction, keeping
// every column as exported (event id, times, clock, tags, causes, chain hash
// and link), a chain start that lands after the tenant's first chained record
// here recorded as a graft, and the catalog takes them as an open would. The
// work under the lock grows with the records imported, never with the store.
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <array>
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
#include "engine/long_lists.h"
#include "engine/payload_text.h"
#include "engine/record_columns.h"
#include "engine/store.h"
#include "engine/string_list_codec.h"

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

// The manifest: the tenant the export belongs to, the files it vouches for,
// and whether its chain starts past the first carry a mark.
struct Manifest {
  std::string tenant;
  Object files;
  Value head, count;
  bool marks_grafts = true;
};

Manifest read_manifest(const std::string& dir) {
  static const std::regex lineage_name("lineage/[A-Za-z0-9_-]+\\.md");
  size_t named = 0;
  auto keep = [&](std::string_view where, std::string_view key) {
    if (where.empty())
      return key == "format" || key == "version" || key == "tenant_id" || key == "chain_head" ||
             key == "record_count" || key == "files";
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
  const Value* version = m->find("version");
  out.marks_grafts = !(is_integer(version) && version->as_int() < kExportVersion);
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
  RecordCheck(const Manifest& manifest, int64_t latest_ms)
      : tenant_(manifest.tenant), marks_grafts_(manifest.marks_grafts), latest_ms_(latest_ms) {}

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
                                 fields ? &fields->fields : nullptr, chain_graft(row) || !marks_grafts_}))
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
  // An export from before grafts were marked starts a chain where its
  // store's import did, and such a start is taken as a graft, as it was then.
  const bool marks_grafts_;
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
  RecordCheck check(manifest, rules.latest_ms);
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

// Refuses fresh rows that would break the tenant's intact chain here. The
// export's chain was verified whole as it was read; what is left is where
// its fresh rows join the tenant's chain: each links to a fresh row before
// it, to a record the store holds with the same hash (the verifier knows
// those), or starts a chain (a graft once the tenant holds one). A row kept
// without its link follows the newest chained record, so its hash is taken
// again from that one.
void verify_join(const std::vector<Object*>& fresh, bool chained, ChainVerifier& verifier, const std::string& tenant) {
  bool started = chained;
  for (const Object* row : fresh) {
    const std::string id = text_of(*row, "event_id");
    const std::string hash = from_hex(text_of(*row, "chain_hash"));
    const Value* prev_hex = row->find("chain_prev");
    std::optional<std::string> prev;
    if (prev_hex && !prev_hex->is_null()) prev = from_hex(text_of(*row, "chain_prev"));
    std::optional<RowChainFields> fields;
    if (!prev && !chain_only(*row)) fields.emplace(*row);
    ChainEntry entry{id, hash, prev ? std::optional<std::string_view>(*prev) : std::nullopt,
                     fields ? &fields->fields : nullptr, started && starts_chain(*row)};
    const bool holds = verifier.add(entry);
    verifier.finish();  // a hash taken again that does not match breaks the chain at its own record
    if (!holds || !verifier.intact())
      throw refused("the chain of tenant " + tenant + " here would break at record " + id + ": " +
                    verifier.reason());
    started = started || !hash.empty();
  }
}

// The predecessors the fresh rows name outside themselves, by hash with
// their event ids: records the store holds (skipped as duplicates), each of
// which must hold here the hash it held there.
std::unordered_map<std::string, std::string> outside_links(const std::vector<Object*>& fresh, const List& records) {
  std::unordered_set<std::string> fresh_hashes, outside;
  for (const Object* row : fresh) fresh_hashes.insert(from_hex(text_of(*row, "chain_hash")));
  for (const Object* row : fresh) {
    const std::string prev = from_hex(text_of(*row, "chain_prev"));
    if (prev.find_first_not_of('\0') != std::string::npos && !fresh_hashes.count(prev)) outside.insert(prev);
  }
  std::unordered_map<std::string, std::string> links;
  for (const Value& v : records)
    if (std::string hash = from_hex(text_of(v.as_object(), "chain_hash")); outside.count(hash))
      links.emplace(std::move(hash), text_of(v.as_object(), "event_id"));
  return links;
}

}  // namespace

// What an import writes, planned under the shared lock and checked again
// under the exclusive one: the rows the store does not hold yet (in export
// order) and the tenant as they found it.
struct Store::ImportPlan {
  std::vector<Object*> fresh;
  int64_t skipped = 0;
  // The tenant as the plan found it: its index (0: not here yet), whether
  // it holds records, and whether one of them is chained.
  uint32_t tenant = 0;
  bool holds_records = false, chained = false;
  // Its newest chained record's hash, when a fresh row kept without its
  // link follows it.
  Digest head{};

  bool operator==(const ImportPlan&) const = default;
};

Store::ImportPlan Store::plan_import(List& records, const std::string& tenant) {
  ImportPlan plan;
  for (Value& v : records) {
    Object& row = v.as_object();
    const std::string id = text_of(row, "event_id");
    uint32_t seq = catalog_.find(id);
    if (seq == 0) {
      plan.fresh.push_back(&row);
    } else if (catalog_.tenant_at(catalog_.record(seq).tenant).name != text_of(row, "tenant_id")) {
      throw refused("event id " + id + " already belongs to another tenant here");
    } else {
      plan.skipped += !chain_only(row);
    }
  }
  if (const TenantState* t = catalog_.tenant(tenant)) {
    plan.tenant = t->index;
    plan.holds_records = !t->docs.empty();
    plan.chained = t->chain_head != Digest{};
    for (const Object* row : plan.fresh) {
      const Value* prev = row->find("chain_prev");
      if ((!prev || prev->is_null()) && !text_of(*row, "chain_hash").empty()) plan.head = t->chain_head;
    }
  }
  return plan;
}

void Store::check_fresh_rows(const ImportPlan& plan, const std::string& tenant) const {
  const TenantState* t = catalog_.tenant(tenant);
  // A tenant that keeps a chain here takes no record beside it.
  const bool chained = settings_.chain_hash && plan.holds_records;
  std::unordered_map<std::string, std::string> keys;  // idempotency key -> the fresh record holding it
  for (const Object* row : plan.fresh) {
    const std::string id = text_of(*row, "event_id");
    if (chained && text_of(*row, "chain_hash").empty())
      throw refused("record " + id + " carries no chain hash, and tenant " + tenant + " here keeps a chain");
    const std::string key = text_of(*row, "idempotency_key");
    if (key.empty()) continue;
    std::string other;
    if (t) {
      auto held = t->idempotency.find(key);
      if (held != t->idempotency.end()) other = catalog_.record(held->second).event_id.str();
    }
    auto [earlier, first] = keys.emplace(key, id);
    if (other.empty() && !first) other = earlier->second;
    if (!other.empty()) throw refused("record " + id + ": its idempotency key is record " + other + "'s already");
  }
}

void Store::know_stored_links(const std::unordered_map<std::string, std::string>& links, const ImportPlan& plan,
                              ChainVerifier& verifier) {
  for (const auto& [hash, event_id] : links) {
    const uint32_t seq = catalog_.find(event_id);
    if (seq == 0) continue;
    Statement& s = db_->prepare("SELECT chain_hash FROM records WHERE seq = ?");
    StatementScope scope(s);
    s.bind(1, int64_t{seq});
    if (s.step() && s.blob(0) == hash) verifier.know(hash);
  }
  // A record kept without its link follows the tenant's newest chained record.
  if (plan.head != Digest{}) verifier.know(std::string(reinterpret_cast<const char*>(plan.head.data()), plan.head.size()));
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
  // Imports refuse to break an intact chain and keep a broken one as it is
  // (the break was there already), so they need its verdict first.
  const bool intact_before = !settings_.chain_hash || chain_intact_sliced(e.tenant);
  std::unordered_map<const Object*, DocFeatures> features;
  for (;;) {
    ImportPlan plan;
    {
      std::shared_lock lock = read_slice();
      plan = plan_import(e.records, e.tenant);
      check_fresh_rows(plan, e.tenant);
    }
    if (settings_.chain_hash && intact_before) {
      const auto links = outside_links(plan.fresh, e.records);
      ChainVerifier verifier;
      {
        std::shared_lock lock = read_slice();
        ReaderLease db = lease_reader();
        know_stored_links(links, plan, verifier);
      }
      verify_join(plan.fresh, plan.chained, verifier, e.tenant);
    }
    // The records' text is analysed and embedded before the store is locked.
    for (Object* row : plan.fresh) {
      if (features.count(row)) continue;
      complete_row(*row);
      // As a rebuild from the stored row would give them: a bare link has no vector.
      DocFeatures f = features_of(text_of(*row, "payload"), decode_string_list(text_of(*row, "tags")));
      if (chain_only(*row)) f.vector = QuantizedVector();
      features.emplace(row, std::move(f));
    }
    std::unique_lock lock = write_slice();
    // Another import may have brought in some of the same records meanwhile.
    if (importing_.count(e.tenant)) {
      import_done_.wait(lock, [&] { return !importing_.count(e.tenant); });
      continue;
    }
    ImportPlan now = plan_import(e.records, e.tenant);
    if (!(now == plan)) continue;
    check_fresh_rows(plan, e.tenant);
    const int64_t imported = plan.fresh.empty()  ? 0
                             : plan.tenant == 0 ? write_new_tenant(lock, plan, e.tenant, features)
                                                : write_import(plan, e.tenant, features);
    lock.unlock();
    List tenants;
    if (imported > 0) tenants.emplace_back(e.tenant);
    Object result{{"imported", imported},
                  {"skipped_duplicates", plan.skipped},
                  {"reembedded", embedder_ ? imported : 0},
                  {"tenants", std::move(tenants)},
                  {"chain_feature_enabled", settings_.chain_hash}};
    if (settings_.chain_hash) result.set("chain_intact_after", intact_before);
    return to_json(result);
  }
}

int64_t Store::insert_import_rows(const ImportPlan& plan, size_t& next, uint32_t first_seq, int64_t tenant_index,
                                  bool& started, bool whole) {
  const std::vector<RecordColumn> columns = portable_columns(*db_);
  const int caused_by_at = static_cast<int>(
      std::find_if(columns.begin(), columns.end(), [](const RecordColumn& c) { return c.name == "caused_by"; }) -
      columns.begin());
  const std::string sql = insert_row_sql(columns);
  Statement insert(db_->handle(), sql.c_str());
  int64_t memories = 0;
  for (LockSlice slice; next < plan.fresh.size() && (whole || !slice.over()); ++next) {
    const Object& row = *plan.fresh[next];
    const int64_t seq = int64_t{first_seq} + static_cast<int64_t>(next);
    const bool memory = !chain_only(row);
    memories += memory;
    insert.bind(1, seq)
        .bind(2, tenant_index)
        .bind(3, static_cast<int64_t>(memory ? count_code_points(text_of(row, "payload")) : 0))
        .bind(4, int64_t{memory && embedder_ ? 1 : 0});
    try {
      bind_row(insert, 5, columns, row);
    } catch (const Error& error) {
      throw refused("record " + text_of(row, "event_id") + ": " + error.message());
    }
    if (const Value* caused_by = row.find("caused_by"); caused_by && caused_by->is_str() &&
                                                       is_long_list(caused_by->as_str()))
      insert.bind(5 + caused_by_at, std::string_view(keep_long_list(*db_, caused_by->as_str())));
    insert.run();
    // A chain that starts after the tenant's first chained record is a
    // graft, recorded so that the chain check accepts that start alone.
    if (starts_chain(row) && started) db_->prepare("INSERT INTO chain_grafts(seq) VALUES(?)").bind(1, seq).run();
    started = started || !text_of(row, "chain_hash").empty();
  }
  return memories;
}

int64_t Store::write_import(const ImportPlan& plan, const std::string& tenant,
                            const std::unordered_map<const Object*, DocFeatures>& features) {
  const uint32_t first_seq = next_seq();
  const uint32_t last_seq = first_seq + static_cast<uint32_t>(plan.fresh.size()) - 1;
  size_t next = 0;
  bool started = plan.chained;
  Transaction tx(*db_);
  const int64_t imported = insert_import_rows(plan, next, first_seq, plan.tenant, started, true);
  tx.commit();
  // The catalog takes the new records as an open would, from the rows stored.
  load_records(first_seq - 1, last_seq);
  TenantState& t = *catalog_.tenant(tenant);
  for (size_t i = 0; i < plan.fresh.size(); ++i) {
    const DocFeatures& f = features.at(plan.fresh[i]);
    index_record(t, first_seq + static_cast<uint32_t>(i), f);
    features_->append(first_seq + static_cast<uint32_t>(i), f);
  }
  return imported;
}

int64_t Store::write_new_tenant(std::unique_lock<std::shared_mutex>& lock, const ImportPlan& plan,
                                const std::string& tenant,
                                const std::unordered_map<const Object*, DocFeatures>& features) {
  const size_t n = plan.fresh.size();
  const uint32_t first_seq = next_seq();
  const uint32_t last_seq = first_seq + static_cast<uint32_t>(n) - 1;
  // Writes number their records past these, and writes into the tenant wait.
  importing_.emplace(tenant, first_seq);
  reserved_through_ = std::max(reserved_through_, last_seq);
  int64_t index = 0, imported = 0;
  size_t next = 0;
  bool started = false, published = false;
  try {
    {
      Transaction tx(*db_);
      db_->prepare("INSERT INTO tenants(name, created_ms) VALUES(?, ?)")
          .bind(1, std::string_view(tenant))
          .bind(2, wall_clock_ms())
          .run();
      index = db_->last_insert_rowid();
      db_->prepare("INSERT INTO imports_pending(first_seq, last_seq, tenant_idx) VALUES(?, ?, ?)")
          .bind(1, int64_t{first_seq})
          .bind(2, int64_t{last_seq})
          .bind(3, index)
          .run();
      imported += insert_import_rows(plan, next, first_seq, index, started, false);
      tx.commit();
    }
    lock.unlock();
    // The tenant's indexes are built with no lock held: nothing reads them
    // before the tenant joins the catalog.
    TextIndex text;
    FlatVectors vectors(dim_);
    std::unique_ptr<HnswGraph> graph;
    if (settings_.hnsw && embedder_) graph = std::make_unique<HnswGraph>(dim_);
    for (uint32_t doc = 0; doc < n; ++doc) {
      const DocFeatures& f = features.at(plan.fresh[doc]);
      text.add(doc, f.terms);
      if (f.vector.empty()) continue;
      vectors.set(doc, f.vector);
      if (graph && !is_integer(plan.fresh[doc]->find("deleted_at_ms"))) graph->add(first_seq + doc, vectors.packed(doc));
    }
    while (next < n) {
      wait_for_log_copy();
      lock = write_slice();
      Transaction tx(*db_);
      imported += insert_import_rows(plan, next, first_seq, index, started, false);
      tx.commit();
      lock.unlock();
    }
    // The last commit brings the records in: readers see all of them or none.
    lock = write_slice();
    {
      Transaction tx(*db_);
      db_->prepare("DELETE FROM imports_pending WHERE first_seq = ?").bind(1, int64_t{first_seq}).run();
      tx.commit();
    }
    published = true;
    TenantState& t = catalog_.add_tenant(tenant, static_cast<uint32_t>(index), dim_);
    t.text = std::move(text);
    if (vectors_held_) t.vectors = std::move(vectors);
    t.graph = std::move(graph);
    load_records(first_seq - 1, last_seq);
    // The feature log takes them a slice at a time; until it has, writes
    // into the tenant still wait, so its entries stay in the tenant's order.
    for (size_t i = 0; i < n;) {
      for (LockSlice slice; i < n && !slice.over(); ++i)
        features_->append(first_seq + static_cast<uint32_t>(i), features.at(plan.fresh[i]));
      if (i < n) {
        lock.unlock();
        lock = write_slice();
      }
    }
  } catch (...) {
    if (!lock.owns_lock()) lock = std::unique_lock(mu_);
    if (index != 0 && !published) {
      try {
        drop_import(first_seq, last_seq, index);
      } catch (...) {
        // The next open removes what is left.
      }
    }
    importing_.erase(tenant);
    import_done_.notify_all();
    throw;
  }
  importing_.erase(tenant);
  import_done_.notify_all();
  return imported;
}

void Store::drop_import(uint32_t first_seq, uint32_t last_seq, int64_t tenant_index) {
  Transaction tx(*db_);
  {
    Statement& s = db_->prepare("SELECT caused_by FROM records WHERE seq BETWEEN ? AND ? AND caused_by LIKE '{%'");
    StatementScope scope(s);
    s.bind(1, int64_t{first_seq}).bind(2, int64_t{last_seq});
    while (s.step()) drop_named_list(*db_, s.text(0));
  }
  for (const char* sql : {"DELETE FROM records WHERE seq BETWEEN ? AND ?",
                          "DELETE FROM chain_grafts WHERE seq BETWEEN ? AND ?"})
    db_->prepare(sql).bind(1, int64_t{first_seq}).bind(2, int64_t{last_seq}).run();
  db_->prepare("DELETE FROM tenants WHERE idx = ?").bind(1, tenant_index).run();
  db_->prepare("DELETE FROM imports_pending WHERE first_seq = ?").bind(1, int64_t{first_seq}).run();
  tx.commit();
}

void Store::drop_unfinished_imports() {
  std::vector<std::array<int64_t, 3>> unfinished;
  {
    Statement& s = db_->prepare("SELECT first_seq, last_seq, tenant_idx FROM imports_pending");
    StatementScope scope(s);
    while (s.step()) unfinished.push_back({s.int64(0), s.int64(1), s.int64(2)});
  }
  for (const auto& [first, last, tenant] : unfinished)
    drop_import(static_cast<uint32_t>(first), static_cast<uint32_t>(last), tenant);
}

}  // namespace velk
