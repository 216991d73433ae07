// Import of crafted export directories and the chain check of a tampered
// database: what an export directory or the database file says is never
// taken on trust. The directories are forged the way anyone who can compute
// SHA-256 could: records changed at will, then every chain hash, the head,
// the count and the digest made to fit again.
#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <future>
#include <thread>

#include "engine/chain_hash.h"
#include "engine/ids_and_clock.h"
#include "engine/record_columns.h"
#include "engine_test_support.h"

namespace velk::testing {
namespace {

namespace fs = std::filesystem;

Object json_object(const Value& text) { return parse_json(text.as_str()).as_object(); }

bool is_link(const Object& row) {
  const Value* v = row.find("chain_only");
  return v && v->truthy();
}

Digest digest_of(const std::string& hex) {
  Digest d{};
  const std::string bytes = from_hex(hex);
  std::copy(bytes.begin(), bytes.end(), d.begin());
  return d;
}

// An export directory opened for forging.
struct Forged {
  explicit Forged(const std::string& dir) : dir(dir) {
    Value doc = parse_json(slurp(dir + "/records.json"));
    records = doc.get("records")->as_list();
    manifest = parse_json(slurp(dir + "/MANIFEST.json")).as_object();
  }

  Object& row(size_t i) { return records[i].as_object(); }

  // A copy of record `i` under a new id, appended.
  Object& add_copy(size_t i, const std::string& id) {
    Object copy = row(i);
    copy.set("event_id", id);
    copy.erase("idempotency_key");
    records.emplace_back(std::move(copy));
    return records.back().as_object();
  }

  // Rechains every record in order and makes the manifest fit.
  void seal() {
    Digest prev{};
    int64_t memories = 0;
    for (Value& v : records) {
      Object& r = v.as_object();
      r.set("chain_prev", to_hex(prev));
      if (is_link(r)) {
        if (!r.find("chain_hash")) r.set("chain_hash", to_hex(sha256(r["event_id"].as_str())));
      } else {
        r.set("chain_hash", to_hex(chain_hash(prev, RowChainFields(r).fields)));
        ++memories;
      }
      prev = digest_of(r["chain_hash"].as_str());
    }
    manifest.set("chain_head", to_hex(prev));
    manifest.set("record_count", memories);
    write_records();
  }

  // records.json written from `records` as they stand.
  void write_records() {
    write(to_json_indented(
        Object{{"format", "velk-export"}, {"version", 1}, {"tenant_id", manifest["tenant_id"]}, {"records", records}}));
  }

  // records.json replaced by `text`, its digest fitted.
  void write(const std::string& text) {
    spit(dir + "/records.json", text);
    manifest["files"].as_object().set("records.json", to_hex(sha256(text)));
    spit(dir + "/MANIFEST.json", to_json_indented(manifest));
  }

  std::string dir;
  List records;
  Object manifest;
};

class Import : public ::testing::Test {
 protected:
  void SetUp() override {
    auto source = open("source");
    first = remember(*source, "acme", "the first memory", {"t"});
    second = remember(*source, "acme", "the second memory", {}, {first});
    std::string forgotten = remember(*source, "acme", "forgotten");
    source->call("soft_delete", {forgotten});
    remember(*source, "victim", "the victim's own memory");
    source->call("export", {out, "acme"});
  }

  std::unique_ptr<OndrelDB> open(const std::string& name) { return std::make_unique<OndrelDB>(dir.sub(name)); }

  // Imports the forged directory into a fresh store, expecting a refusal
  // that holds `reason`, with nothing stored.
  void expect_refused(const std::string& reason) {
    auto target = open("target-" + std::to_string(++targets));
    std::string error = error_of([&] { target->call("import_memory", {out}); });
    EXPECT_EQ(error.rfind("ValueError: import refused, nothing was imported: ", 0), 0u) << error;
    EXPECT_NE(error.find(reason), std::string::npos) << error;
    EXPECT_TRUE(target->call("query", {"acme"}).as_list().empty());
    EXPECT_TRUE(target->call("query", {"victim"}).as_list().empty());
  }

  TempDir dir;
  const std::string out = dir.sub("export");
  std::string first, second;
  int targets = 0;
};

TEST_F(Import, BareLinksCarryNoContentAndStandForDeletedRecords) {
  const int64_t deleted_at = wall_clock_ms();
  const struct {
    const char* what;
    std::function<void(Object&)> forge;  // on a copy of a live record, appended as a link
    const char* reason;
  } cases[] = {
      {"a payload, no deletion",
       [](Object& r) {
         r.set("payload", to_json(Object{{"content", "smuggled"}}));
         r.set("deleted_at_ms", Value());
       },
       "is a bare chain link but carries 'payload'"},
      {"tags and causes", [&](Object& r) { r.set("deleted_at_ms", deleted_at); }, "is a bare chain link but carries"},
      {"no deletion time",
       [](Object& r) {
         for (const char* key : {"payload", "tags", "caused_by", "importance", "importance_now", "actor"}) r.erase(key);
       },
       "without the time its record was deleted"},
  };
  const std::string pristine_records = slurp(out + "/records.json"), pristine_manifest = slurp(out + "/MANIFEST.json");
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    spit(out + "/records.json", pristine_records);
    spit(out + "/MANIFEST.json", pristine_manifest);
    Forged f(out);
    Object& link = f.add_copy(1, "00000000-0000-4000-8000-00000000000a");
    link.set("chain_only", 1);
    c.forge(link);
    f.seal();
    expect_refused(c.reason);
  }
  // A deleted memory travels as a bare link only.
  spit(out + "/records.json", pristine_records);
  spit(out + "/MANIFEST.json", pristine_manifest);
  Forged f(out);
  f.row(1).set("deleted_at_ms", deleted_at);
  f.seal();
  expect_refused("record " + second + " is deleted but carries its content");
}

TEST_F(Import, RecordsGoOnlyIntoTheManifestsTenantAndNeverMoveTheClockFar) {
  const int64_t now = wall_clock_ms(), day = 24 * 3600 * 1000;
  const std::string pristine_records = slurp(out + "/records.json"), pristine_manifest = slurp(out + "/MANIFEST.json");
  const struct {
    const char* what;
    std::function<void(Forged&)> forge;
    const char* reason;  // null: imported
  } cases[] = {
      {"a record of another tenant",
       [](Forged& f) { f.add_copy(0, "00000000-0000-4000-8000-00000000000b").set("tenant_id", "victim"); },
       "belongs to tenant 'victim', not to 'acme', the tenant MANIFEST.json names"},
      {"every record of another tenant",
       [](Forged& f) {
         for (Value& r : f.records) r.as_object().set("tenant_id", "victim");
       },
       "belongs to tenant 'victim', not to 'acme'"},
      {"a clock near its end",
       [](Forged& f) { f.row(1).set("hlc", hlc_pack(int64_t{32503680000000} - 1, 0)); },
       "has no clock time this store can take"},
      {"a clock two days ahead", [&](Forged& f) { f.row(1).set("hlc", hlc_pack(now + 2 * day, 0)); },
       "no more than a day ahead"},
      {"a write time two days ahead", [&](Forged& f) { f.row(1).set("ts_ms", now + 2 * day); },
       "no more than a day ahead"},
      {"an importance beyond 1", [](Forged& f) { f.row(1).set("importance", 1e308); }, "outside 0 to 1"},
      {"a clock an hour ahead", [&](Forged& f) { f.row(1).set("hlc", hlc_pack(now + 3600 * 1000, 0)); }, nullptr},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    spit(out + "/records.json", pristine_records);
    spit(out + "/MANIFEST.json", pristine_manifest);
    Forged f(out);
    c.forge(f);
    f.seal();
    if (c.reason) {
      expect_refused(c.reason);
      continue;
    }
    auto target = open("accepted");
    EXPECT_EQ(json_object(target->call("import_memory", {out}))["imported"], Value(2));
  }
  // The tenant a manifest names is the one its records.json names.
  spit(out + "/records.json", pristine_records);
  spit(out + "/MANIFEST.json", pristine_manifest);
  Forged f(out);
  f.manifest.set("tenant_id", "victim");
  f.seal();
  f.manifest.set("tenant_id", "acme");
  spit(out + "/MANIFEST.json", to_json_indented(f.manifest));
  expect_refused("records.json and MANIFEST.json name different tenants");
}

TEST_F(Import, AChainStartsOnlyOnceAndInOrder) {
  Forged f(out);
  const List original = f.records;
  // A second start at the end of the file.
  f.add_copy(0, "00000000-0000-4000-8000-00000000000c");
  f.seal();
  Object& restart = f.records.back().as_object();
  restart.set("chain_prev", to_hex(Digest{}));
  restart.set("chain_hash", to_hex(chain_hash(Digest{}, RowChainFields(restart).fields)));
  f.write_records();
  expect_refused("breaks at record 00000000-0000-4000-8000-00000000000c: it starts a second chain");
  // The same start marked as a graft of the store it comes from imports, and
  // is recorded as one here.
  restart.set("chain_graft", true);
  f.manifest.set("chain_head", restart["chain_hash"]);
  f.write_records();
  {
    auto target = open("grafted");
    Object imported = json_object(target->call("import_memory", {out}));
    EXPECT_EQ(imported["imported"], Value(3));
    EXPECT_EQ(imported["chain_intact_after"], Value(true));
    remember(*target, "acme", "written after the import");
    EXPECT_EQ(target->call("recall_consistency_check", {"acme", Value()}).as_object()["intact"], Value(true));
  }
  // Records in the wrong order.
  f.records = original;
  std::swap(f.records[0], f.records[1]);
  f.write_records();
  expect_refused("breaks at record " + second + ": the record before it in the chain");
  // The same record twice.
  f.records = original;
  f.records.push_back(f.records[1]);
  f.write_records();
  expect_refused("record " + second + " appears twice");
}

TEST_F(Import, NothingSlipsInBesideTheChain) {
  const std::string pristine_records = slurp(out + "/records.json"), pristine_manifest = slurp(out + "/MANIFEST.json");
  auto holder = open("holder");
  EXPECT_EQ(json_object(holder->call("import_memory", {out}))["imported"], Value(2));
  // A record without a chain hash, as a store with the chain off writes:
  // welcome in a tenant new here, refused in one that keeps a chain.
  Forged f(out);
  f.add_copy(1, "00000000-0000-4000-8000-00000000000d");
  f.seal();
  f.records.back().as_object().set("chain_hash", "");
  f.records.back().as_object().erase("chain_prev");
  f.manifest.set("chain_head", f.records[2].get("chain_hash")->as_str());
  f.write_records();
  std::string error = error_of([&] { holder->call("import_memory", {out}); });
  EXPECT_NE(error.find("import refused, nothing was imported: record 00000000-0000-4000-8000-00000000000d carries no "
                       "chain hash, and tenant acme here keeps a chain"),
            std::string::npos)
      << error;
  EXPECT_EQ(holder->call("query", {"acme"}).as_list().size(), 2u);
  EXPECT_EQ(json_object(open("fresh")->call("import_memory", {out}))["imported"], Value(3));
  // Two records under one idempotency key.
  spit(out + "/records.json", pristine_records);
  spit(out + "/MANIFEST.json", pristine_manifest);
  Forged twice(out);
  twice.row(0).set("idempotency_key", "k");
  twice.row(1).set("idempotency_key", "k");
  twice.seal();
  expect_refused("record " + second + ": ");
}

TEST_F(Import, RecordsJsonIsCheckedAsItIsRead) {
  Forged f(out);
  const struct {
    const char* what;
    std::string text;
    std::string reason;
  } cases[] = {
      {"not JSON", "not json",
       "records.json is not valid JSON of an export: Expecting value: line 1 column 1 (char 0)"},
      {"empty", "", "records.json is not valid JSON of an export: Expecting value: line 1 column 1 (char 0)"},
      {"no object", "[1, 2]", "records.json is not a velk export"},
      // Reading stops at the first record that is no record, long before the
      // text that follows it.
      {"empty records", "{\"format\": \"velk-export\", \"records\": [{}, {}, {}, ", "record 0 lacks its event_id"},
      {"a record of another shape", "{\"format\": \"velk-export\", \"records\": [1, ",
       "records.json is not valid JSON of an export: Expecting an object: line 1 column 39 (char 38)"},
      {"a nested value", "{\"format\": \"velk-export\", \"records\": [{\"payload\": [[[]]]}, ",
       "Expecting a flat value: line 1 column 51 (char 50)"},
      {"an unknown field", "{\"format\": \"velk-export\", \"records\": [{\"mystery\": [[[]]]}, ",
       "record 0 has a field 'mystery' this store does not know"},
      {"records of another kind", "{\"format\": \"velk-export\", \"records\": 3}", "records.json 'records' is not a list"},
      {"records twice", "{\"format\": \"velk-export\", \"records\": [], \"records\": []}",
       "records.json names 'records' twice"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    f.write(c.text);
    expect_refused(c.reason);
  }
}

// Opens a FIFO for writing without blocking once its reader is waiting, so
// that an import stuck on it can finish.
void release(const std::string& fifo) {
  int fd = ::open(fifo.c_str(), O_WRONLY | O_NONBLOCK);
  if (fd >= 0) ::close(fd);
}

TEST_F(Import, WhatIsNotARegularFileIsRefusedWithoutWaiting) {
  const std::string records = out + "/records.json", manifest = out + "/MANIFEST.json";
  const std::string pristine_records = slurp(records), pristine_manifest = slurp(manifest);
  const struct {
    const char* what;
    std::string path;  // made a FIFO, or a directory when it ends in "/"
    std::string link;  // when set, `path` becomes a link to it
  } cases[] = {
      {"manifest FIFO", manifest, ""},
      {"records FIFO", records, ""},
      {"records directory", records + "/", ""},
      {"manifest linked to a FIFO", manifest, dir.sub("fifo")},
      {"lineage file FIFO", out + "/lineage/" + first + ".md", ""},
  };
  auto target = open("target");
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    spit(records, pristine_records);
    spit(manifest, pristine_manifest);
    const std::string path = c.path.back() == '/' ? c.path.substr(0, c.path.size() - 1) : c.path;
    const std::string fifo = c.link.empty() ? path : c.link;
    fs::remove(path);
    if (c.path.back() == '/') {
      fs::create_directory(path);
    } else {
      ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
      if (!c.link.empty()) fs::create_symlink(c.link, path);
    }
    auto done = std::async(std::launch::async, [&] { return error_of([&] { target->call("import_memory", {out}); }); });
    if (done.wait_for(std::chrono::seconds(20)) != std::future_status::ready) {
      release(fifo);
      ADD_FAILURE() << "the import waits on " << fifo;
    }
    std::string error = done.get();
    EXPECT_NE(error.find("import refused, nothing was imported: " + path + " is not a regular file"),
              std::string::npos)
        << error;
    fs::remove(path);
    fs::remove(fifo);
  }
  EXPECT_TRUE(target->call("query", {"acme"}).as_list().empty());
}

class ChainTamper : public ::testing::Test {
 protected:
  TempDir dir;
};

// The catalog takes imported records as it stands, without a rebuild: what
// the store answers right after an import is what it answers once reopened.
// The store already holds the tenant, a child waiting for a parent the
// import brings, and records of another tenant.
TEST_F(Import, AnImportAnswersAsTheReopenedStoreDoes) {
  auto answers = [&](OndrelDB& db) {
    std::string out;
    for (const Value& v : {db.call("query", {"acme"}), db.call("query", {"local"}),
                           db.call("load_cycle", {first}), db.call("recall_consistency_check", {"acme", Value()}),
                           db.call("verify_rebuildable", {"acme"}), Value(recall(db, "acme", "memory"))})
      out += to_json(v) + "\n";
    Object stats = db.stats();
    return out + to_json(Object{{"total", stats["total_events"]}, {"deleted", stats["deleted_events"]}});
  };
  std::string after_import;
  {
    auto target = open("target");
    remember(*target, "local", "a memory of another tenant");
    remember(*target, "acme", "written here before the import", {}, {second});
    Object result = json_object(target->call("import_memory", {out}));
    EXPECT_EQ(result["imported"], Value(2));
    EXPECT_EQ(result["chain_intact_after"], Value(true));
    remember(*target, "acme", "written here after the import");
    after_import = answers(*target);
  }
  auto reopened = open("target");
  EXPECT_EQ(answers(*reopened), after_import);
  EXPECT_NE(after_import.find("written here before the import"), std::string::npos);
}

// An export of `count` memories of tenant `tenant`, chained one to the next.
std::string bulk_export(const TempDir& dir, const std::string& tenant, int count) {
  const std::string out = dir.sub(tenant + "-export");
  OndrelDB source(dir.sub(tenant + "-source"));
  std::string previous;
  for (int i = 0; i < count; ++i)
    previous = remember(source, tenant, "bulk note " + std::to_string(i), {}, previous.empty() ? List{} : List{previous});
  source.call("export", {out, tenant});
  return out;
}

// A new tenant comes in a batch at a time; a row refused in a late batch
// leaves nothing of the earlier ones, and a write into the tenant meanwhile
// waits for the import and then joins its chain.
TEST_F(Import, ANewTenantComesInWholeOrNotAtAll) {
  const std::string bulk = bulk_export(dir, "bulk", 200), forged_dir = dir.sub("forged");
  fs::copy(bulk, forged_dir, fs::copy_options::recursive);
  auto target = open("target");
  remember(*target, "local", "a memory of another tenant");
  {
    Forged forged(forged_dir);
    forged.row(190).set("last_replayed_ms", "soon");
    forged.seal();
    OneStepSlices fine;  // an import into a new tenant stores one row per batch
    std::string error = error_of([&] { target->call("import_memory", {forged_dir}); });
    EXPECT_NE(error.find("nothing was imported: record " + forged.row(190)["event_id"].as_str() +
                         ": column 'last_replayed_ms' must be int"),
              std::string::npos)
        << error;
  }
  EXPECT_TRUE(target->call("query", {"bulk"}).as_list().empty());
  EXPECT_EQ(target->stats()["total_events"], Value(1));
  std::vector<std::string> during;
  {
    OneStepSlices fine;
    std::atomic<bool> importing{true};
    std::thread writer([&] {
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
      while (importing) during.push_back(remember(*target, "bulk", "written while the tenant came in"));
    });
    Value imported = target->call("import_memory", {bulk});
    importing = false;
    writer.join();
    EXPECT_EQ(json_object(imported)["imported"], Value(200));
  }
  EXPECT_EQ(target->call("query", {"bulk", Value(), 10000}).as_list().size(), 200 + during.size());
  for (const std::string& id : during) EXPECT_FALSE(target->call("get_scoped", {id, "bulk"}).is_null());
  EXPECT_EQ(target->call("recall_consistency_check", {"bulk", Value()}).as_object()["intact"], Value(true));
  target.reset();
  EXPECT_EQ(count_rows(dir.sub("target"), "SELECT count(*) FROM imports_pending"), 0);
}

// A process killed while it imports a new tenant leaves nothing of it: the
// next open removes the batches it had stored, and the import can run again.
TEST_F(Import, AnImportKilledHalfwayLeavesNothingAfterReopen) {
  const std::string bulk = bulk_export(dir, "bulk", 2000);
  const std::string data = dir.sub("target");
  {
    OndrelDB db(data);
    remember(db, "local", "a memory of another tenant");
  }
  const std::string wal = data + "/memory.db-wal";
  int pipefd[2];
  ASSERT_EQ(pipe(pipefd), 0);
  pid_t child = fork();
  if (child == 0) {
    close(pipefd[0]);
    lock_slice_us = 0;
    OndrelDB db(data);
    const off_t before = fs::exists(wal) ? static_cast<off_t>(fs::file_size(wal)) : 0;
    const std::string started = std::to_string(before) + "\n";
    if (write(pipefd[1], started.data(), started.size()) < 0) _exit(1);
    db.call("import_memory", {bulk});
    if (write(pipefd[1], "done\n", 5) < 0) _exit(1);
    _exit(0);
  }
  close(pipefd[1]);
  char line[32] = {0};
  for (size_t got = 0; got < sizeof line - 1 && (got == 0 || line[got - 1] != '\n');) {
    ssize_t n = read(pipefd[0], line + got, 1);
    if (n <= 0) break;
    got += static_cast<size_t>(n);
  }
  const off_t before = std::atoll(line);
  // Killed once batches of the import have reached the log, well before its end.
  const auto limit = std::chrono::steady_clock::now() + std::chrono::seconds(30);
  while (std::chrono::steady_clock::now() < limit &&
         !(fs::exists(wal) && static_cast<off_t>(fs::file_size(wal)) > before + (256 << 10)))
    usleep(1000);
  kill(child, SIGKILL);
  int status = 0;
  waitpid(child, &status, 0);
  const std::vector<std::string> said = read_lines(pipefd[0]);
  close(pipefd[0]);
  ASSERT_TRUE(WIFSIGNALED(status)) << "the import ended before it was killed";
  EXPECT_TRUE(said.empty());
  {
    OndrelDB db(data);
    EXPECT_TRUE(db.call("query", {"bulk"}).as_list().empty());
    EXPECT_EQ(db.stats()["total_events"], Value(1));
    Object again = json_object(db.call("import_memory", {bulk}));
    EXPECT_EQ(again["imported"], Value(2000));
    EXPECT_EQ(again["chain_intact_after"], Value(true));
  }
  EXPECT_EQ(count_rows(data, "SELECT count(*) FROM imports_pending"), 0);
  EXPECT_EQ(count_rows(data, "SELECT count(*) FROM records"), 2001);
}

// What someone with the database file could do to a record without touching
// its chain hash: turn a live record into a bare link that still carries a
// payload, or bring a deleted one back.
TEST_F(ChainTamper, ALinkWithContentOrAnUndeletedRecordBreaksTheChain) {
  const struct {
    const char* what;
    const char* sql;  // ?1 stands for the second of three records, deleted first when `deleted`
    bool deleted;
    const char* reason;
  } cases[] = {
      {"a live record made a link", "UPDATE records SET chain_only = 1, payload = 'forged' WHERE event_id = ?1", false,
       "marked as a bare chain link, yet it has content or is not deleted"},
      {"a live record made a link with no content",
       "UPDATE records SET chain_only = 1, payload = '', tags = '[]', caused_by = '[]' WHERE event_id = ?1", false,
       "marked as a bare chain link, yet it has content or is not deleted"},
      {"a forgotten record undeleted", "UPDATE records SET deleted_at_ms = NULL WHERE event_id = ?1", true,
       "its deletion time has been cleared"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    const std::string data = dir.sub(std::string("data-") + std::to_string(&c - cases));
    std::vector<std::string> ids;
    {
      OndrelDB db(data);
      ids.push_back(remember(db, "acme", "root"));
      ids.push_back(remember(db, "acme", "middle", {"t"}, {ids[0]}));
      ids.push_back(remember(db, "acme", "leaf", {}, {ids[1]}));
      if (c.deleted) db.call("soft_delete", {ids[1]});
    }
    std::string sql = c.sql;
    sql.replace(sql.find("?1"), 2, "'" + ids[1] + "'");
    tamper(data, sql);
    OndrelDB db(data);
    Object r = db.call("recall_consistency_check", {"acme", Value()}).as_object();
    EXPECT_EQ(r["intact"], Value(false));
    EXPECT_EQ(r["broken_at"], Value(ids[1]));
    EXPECT_NE(r["reason"].as_str().find(c.reason), std::string::npos) << r["reason"].as_str();
    Object replay = db.call("replay_cycle", {ids[1]}).as_object();
    EXPECT_EQ(replay["chain_intact"], Value(false));
  }
}

}  // namespace
}  // namespace velk::testing
