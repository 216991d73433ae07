// Lineage, integrity and maintenance on the real engine: the chain check
// finds tampering in the database file, export and import keep every memory
// and its chain, snapshots roll back, gc keeps causal chains and pinned
// memories, reembed backfills vectors.
#include <gtest/gtest.h>
#include <sqlite3.h>
#include <sys/resource.h>
#include <sys/stat.h>

#include <csignal>

#include <algorithm>
#include <fstream>
#include <map>
#include <sstream>

#include "engine/chain_hash.h"
#include "engine/export_dir.h"
#include "engine_test_support.h"

namespace velk::testing {
namespace {

namespace fs = std::filesystem;

// Every file of a directory tree with its bytes.
std::map<std::string, std::string> tree_of(const fs::path& dir) {
  std::map<std::string, std::string> out;
  // Keys are paths relative to dir, so two trees in different places compare equal when their
  // files do. is_regular_file follows a symbolic link, so a link to a file is listed with the
  // bytes it points to.
  for (const auto& e : fs::recursive_directory_iterator(dir))
    if (e.is_regular_file()) out[fs::relative(e.path(), dir).string()] = slurp(e.path());
  return out;
}

// Lists only the top level, in the order the directory iterator gives, without sorting.
std::vector<std::string> names_in(const fs::path& dir) {
  std::vector<std::string> out;
  for (const auto& e : fs::directory_iterator(dir)) out.push_back(e.path().filename().string());
  return out;
}

// A null cap lets the check scan the whole tenant, while a number limits how many records it
// checks.
Object chain_check(OndrelDB& db, const std::string& tenant, Value cap = Value()) {
  return db.call("recall_consistency_check", {tenant, cap}).as_object();
}

// Some calls answer with JSON text rather than an object; this parses that text and expects an
// object.
Object json_object(const Value& text) { return parse_json(text.as_str()).as_object(); }

// Collects the event_id of each record, in the order the records came.
List ids_of(const List& records) {
  List out;
  for (const Value& r : records) out.push_back(*r.get("event_id"));
  return out;
}

bool contains(const List& ids, const std::string& id) {
  return std::find(ids.begin(), ids.end(), Value(id)) != ids.end();
}

// Each test owns one temporary directory, and stores live in named subdirectories of it, so a test
// can open several stores and reopen one after closing it.
class Lineage : public ::testing::Test {
 protected:
  // Opening the same name again opens the same files, which the tests rely on after editing the
  // database with tamper.
  std::unique_ptr<OndrelDB> open(const std::string& name = "data", Object settings = {}) {
    return std::make_unique<OndrelDB>(dir.sub(name), settings);
  }
  TempDir dir;
};

TEST_F(Lineage, ChainCheckFindsWhatWasDoneToTheDatabaseFile) {
  // Each case names the record the check should report. Editing record 1 is reported at record 1,
  // but deleting it is reported at record 2, whose predecessor is then missing. An empty sql
  // leaves the file untouched.
  const struct {
    const char* what;
    const char* sql;  // ?1 stands for the second of four records
    int broken;       // index of the record named, -1: intact
    const char* reason;
  } cases[] = {
      {"untouched", "", -1, ""},
      {"payload edited", "UPDATE records SET payload = '{\"content\": \"forged\"}' WHERE event_id = ?1", 1,
       "payload or fields were changed"},
      {"importance edited", "UPDATE records SET importance = 0.99 WHERE event_id = ?1", 1, "were changed"},
      {"hash forged", "UPDATE records SET chain_hash = zeroblob(32) WHERE event_id = ?1", 1, "forged or replaced"},
      {"record removed", "DELETE FROM records WHERE event_id = ?1", 2, "is missing from the log"},
      {"chain restarted", "UPDATE records SET chain_prev = zeroblob(32) WHERE event_id = ?1", 1,
       "it starts a second chain"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    // The address difference is the case's index, so each case writes into a fresh directory such
    // as data-3.
    const std::string data = std::string("data-") + std::to_string(&c - cases);
    std::vector<std::string> ids;
    {
      // This store is closed at the end of the block, before tamper edits its database file
      // directly.
      auto db = open(data);
      for (int i = 0; i < 4; ++i) ids.push_back(remember(*db, "acme", "note " + std::to_string(i)));
      remember(*db, "other", "another tenant's note");
    }
    if (*c.sql) {
      std::string sql = c.sql;
      // ?1 is replaced by the quoted id of the second record, the only record any case edits or
      // deletes.
      sql.replace(sql.find("?1"), 2, "'" + ids[1] + "'");
      tamper(dir.sub(data), sql);
    }
    auto db = open(data);
    Object r = chain_check(*db, "acme");
    EXPECT_EQ(r["intact"], Value(c.broken < 0));
    EXPECT_EQ(r["feature_enabled"], Value(true));
    if (c.broken >= 0) {
      EXPECT_EQ(r["broken_at"], Value(ids[c.broken]));
      EXPECT_NE(r["reason"].as_str().find(c.reason), std::string::npos) << r["reason"].as_str();
    }
    // Chains are kept per tenant, so the other tenant's record, in the same file, still checks as
    // intact.
    EXPECT_EQ(chain_check(*db, "other")["intact"], Value(true));
  }
}

TEST_F(Lineage, ChainCheckCapMarksAPartialScan) {
  auto db = open();
  for (int i = 0; i < 5; ++i) remember(*db, "acme", "n" + std::to_string(i));
  // Five records with a cap of 3 scan three and mark the result partial; a cap of exactly 5 scans
  // all five and is not partial.
  Object capped = chain_check(*db, "acme", 3);
  EXPECT_EQ(capped["total"], Value(3));
  EXPECT_EQ(capped["partial"], Value(true));
  Object whole = chain_check(*db, "acme", 5);
  EXPECT_EQ(whole["total"], Value(5));
  EXPECT_EQ(whole["partial"], Value(false));
  EXPECT_EQ(chain_check(*db, "acme")["total"], Value(5));
  EXPECT_EQ(chain_check(*db, "nobody")["total"], Value(0));
  // With chain_hash switched off the check does not judge: intact is null, not false.
  auto off = open("off", Object{{"chain_hash", false}});
  Object disabled = chain_check(*off, "acme");
  EXPECT_EQ(disabled["feature_enabled"], Value(false));
  EXPECT_TRUE(disabled["intact"].is_null());
}

TEST_F(Lineage, CyclesStayInTheRootsTenantAndReplayFindsMissingCauses) {
  auto db = open();
  std::string foreign = remember(*db, "other", "another tenant's cause");
  std::string root = remember(*db, "acme", "root");
  std::string child = remember(*db, "acme", "child", {"x"}, {root, foreign});
  std::string grandchild = remember(*db, "acme", "grandchild", {}, {child});
  remember(*db, "acme", "unrelated");
  // Depth 1 reaches the root and its child only. The child's cause in tenant other is left out and
  // counted, since a cycle stays in the root's tenant.
  Object cycle = db->call("load_cycle", {root, 1}).as_object();
  EXPECT_EQ(cycle["found"], Value(true));
  EXPECT_EQ(cycle["tenant_id"], Value("acme"));
  EXPECT_EQ(ids_of(cycle["records"].as_list()), (List{root, child}));
  EXPECT_EQ(cycle["cross_tenant_excluded"], Value(1));
  // Without a depth the whole descent is loaded: root, child and grandchild, but not the unrelated
  // record.
  EXPECT_EQ(db->call("load_cycle", {root}).as_object()["total"], Value(3));
  EXPECT_EQ(db->call("load_cycle", {"nope"}).as_object()["found"], Value(false));

  Object replay = db->call("replay_cycle", {grandchild}).as_object();
  EXPECT_EQ(replay["intact"], Value(true));
  EXPECT_EQ(replay["chain_intact"], Value(true));
  // Soft-deleting the root removes a parent in the grandchild's ancestry, so the causal graph no
  // longer replays whole.
  db->call("soft_delete", {root});
  replay = db->call("replay_cycle", {grandchild}).as_object();
  EXPECT_EQ(replay["intact"], Value(false));
  EXPECT_EQ(replay["dag_intact"], Value(false));
  EXPECT_EQ(replay["missing_parents"], Value(List{root}));
  EXPECT_EQ(replay["orphan_records"], Value(List{}));  // child still has a cause in another tenant

  // The store is closed so its file can be edited. After reopening, the child's edited payload no
  // longer matches its hash, and that issue is the last one listed.
  db.reset();
  tamper(dir.sub("data"), "UPDATE records SET payload = 'edited' WHERE event_id = '" + child + "'");
  db = open();
  replay = db->call("replay_cycle", {grandchild}).as_object();
  EXPECT_EQ(replay["chain_intact"], Value(false));
  EXPECT_EQ(replay["integrity_issues"].as_list().back(), Value(child + ": its chain hash does not verify"));
}

// A tenant with causal links, tags, importance, a superseded, a forgotten
// and a revoked memory.
struct Populated {
  // Ids of a, b, c, d and e in write order; d stays listed though e supersedes it.
  std::vector<std::string> live;
  std::string forgotten, revoked;
};

// a carries non-ASCII text, two tags and importance 0.7, and b carries a line break. The forgotten
// record, the revoked record and the other tenant's record are the ones an export of acme must
// leave out.
Populated populate(OndrelDB& db) {
  Populated p;
  std::string a = remember(db, "acme", "alpha \u00e9t\u00e9", {"t1", "t2"}, {}, 0.7);
  std::string b = remember(db, "acme", "beta\nwith a line break", {}, {a});
  std::string c = remember(db, "acme", "gamma", {"t1"}, {a, b});
  p.forgotten = remember(db, "acme", "forget me", {}, {c});
  db.call("soft_delete", {p.forgotten});
  std::string d = remember(db, "acme", "delta", {}, {c});
  p.revoked = remember(db, "acme", "revoke me");
  db.call("revoke", {p.revoked});
  std::string e = remember(db, "acme", "epsilon");
  db.call("supersede", {d, e});
  remember(db, "other", "someone else's");
  p.live = {a, b, c, d, e};
  return p;
}

// Store "source" populated, its tenant acme exported to `out`; the ids of its
// live memories.
std::vector<std::string> export_populated(TempDir& dir, const std::string& out) {
  OndrelDB source(dir.sub("source"), Object{});
  std::vector<std::string> live = populate(source).live;
  source.call("export", {out, "acme"});
  return live;
}

TEST_F(Lineage, ExportThenImportIntoAFreshStoreKeepsEveryMemoryAndTheChain) {
  Populated p;
  std::string head;
  const std::string out = dir.sub("export");
  {
    auto db = open("source");
    p = populate(*db);
    // The chain head before the export; the import must reproduce this same head.
    head = chain_check(*db, "acme")["head"].as_str();
    Object r = db->call("export", {out, "acme"}).as_object();
    EXPECT_EQ(r["record_count"], Value(5));
    EXPECT_EQ(r["root_count"], Value(2));  // a's tree and epsilon
    EXPECT_EQ(r["chain_intact"], Value(true));
    EXPECT_EQ(r["out_dir"], Value(out));
    // Exporting twice into the same directory must give identical bytes, so the output is
    // deterministic and the second export replaces the first.
    auto first = tree_of(out);
    db->call("export", {out, "acme"});
    EXPECT_EQ(tree_of(out), first) << "exporting the same store twice gives the same bytes";
    EXPECT_EQ(first.count("lineage/" + p.live[0] + ".md"), 1u);
    const std::string& records = first["records.json"];
    EXPECT_EQ(records.find("forget me"), std::string::npos);
    EXPECT_EQ(records.find("revoke me"), std::string::npos);
    EXPECT_EQ(records.find("someone else"), std::string::npos);
    // c's line in a's lineage file names both of its causes, in order.
    EXPECT_NE(first["lineage/" + p.live[0] + ".md"].find("caused_by: " + p.live[0] + ", " + p.live[1]),
              std::string::npos);
  }
  // The source is reopened so its records can be compared with the imported copies.
  auto source = open("source");
  auto target = open("target");
  Object imported = json_object(target->call("import_memory", {out}));
  EXPECT_EQ(imported["imported"], Value(5));
  EXPECT_EQ(imported["skipped_duplicates"], Value(0));
  EXPECT_EQ(imported["tenants"], Value(List{"acme"}));
  EXPECT_EQ(imported["chain_intact_after"], Value(true));
  Object check = chain_check(*target, "acme");
  EXPECT_EQ(check["intact"], Value(true));
  // Equal heads mean the import kept every chain hash as it was at the source.
  EXPECT_EQ(check["head"], Value(head));
  for (const std::string& id : p.live) {
    SCOPED_TRACE(id);
    EXPECT_EQ(target->call("get_scoped", {id, "acme"}), source->call("get_scoped", {id, "acme"}));
  }
  // Forgotten records are not exported, so the copy does not know them.
  EXPECT_TRUE(target->call("get_scoped", {p.forgotten, "acme"}).is_null());
  EXPECT_EQ(ids_of(target->call("query", {"acme"}).as_list()), ids_of(source->call("query", {"acme"}).as_list()));
  EXPECT_TRUE(contains(ids_of(recall(*target, "acme", "gamma")), p.live[2]));

  // A second import of the same export adds nothing: all five are duplicates and no tenant is
  // reported.
  Object again = json_object(target->call("import_memory", {out}));
  EXPECT_EQ(again["imported"], Value(0));
  EXPECT_EQ(again["skipped_duplicates"], Value(5));
  EXPECT_EQ(again["tenants"], Value(List{}));

  // Writing on after the import keeps the chain whole, also across a reopen.
  remember(*target, "acme", "written after the import", {}, {p.live[4]});
  target.reset();
  EXPECT_EQ(count_rows(dir.sub("target"), "SELECT count(*) FROM records"), 8);  // 6 memories, 2 links
  target = open("target");
  EXPECT_EQ(chain_check(*target, "acme")["intact"], Value(true));
}

// An export restored into a tenant that holds a chain of its own starts a
// chain segment there: the store records that graft, the chain check accepts
// that start and no other, and an export carries the graft on.
TEST_F(Lineage, AnImportGraftsItsChainAndOnlyARecordedGraftMayStartOne) {
  const std::string out = dir.sub("export");
  std::vector<std::string> live = export_populated(dir, out);
  // The target's tenant already holds two chained records, so the imported root a cannot be the
  // tenant's first and must start a recorded graft.
  auto target = open("target");
  remember(*target, "acme", "a local memory");
  remember(*target, "acme", "another local memory");
  Object imported = json_object(target->call("import_memory", {out}));
  EXPECT_EQ(imported["imported"], Value(5));
  EXPECT_EQ(imported["chain_intact_after"], Value(true));
  EXPECT_EQ(chain_check(*target, "acme")["intact"], Value(true));
  remember(*target, "acme", "written after the import", {}, {live[4]});
  Object check = chain_check(*target, "acme");
  EXPECT_EQ(check["intact"], Value(true));
  // 8 = two local records, five imported and one written after the import.
  EXPECT_EQ(target->call("query", {"acme"}).as_list().size(), 8u);
  EXPECT_EQ(target->call("replay_cycle", {live[0]}).as_object()["chain_intact"], Value(true));

  // Its export marks the graft and imports whole into a fresh store.
  const std::string again = dir.sub("export-again");
  target->call("export", {again, "acme"});
  const std::string records = slurp(again + "/records.json");
  ASSERT_NE(records.find("\"chain_graft\": true"), std::string::npos);
  // find and rfind meeting at the same place means the marker occurs exactly once.
  EXPECT_EQ(records.find("\"chain_graft\""), records.rfind("\"chain_graft\""));
  auto copy = open("copy");
  Object restored = json_object(copy->call("import_memory", {again}));
  EXPECT_EQ(restored["imported"], Value(8));
  EXPECT_EQ(restored["chain_intact_after"], Value(true));
  // The copy ends on the same head, so the graft and everything after it hash the same in both
  // stores.
  EXPECT_EQ(chain_check(*copy, "acme")["head"], check["head"]);
  copy.reset();
  // The fresh copy records the carried graft as its own.
  EXPECT_EQ(count_rows(dir.sub("copy"), "SELECT count(*) FROM chain_grafts"), 1);

  // Without its graft record the same start is a second chain.
  target.reset();
  EXPECT_EQ(count_rows(dir.sub("target"), "SELECT count(*) FROM chain_grafts"), 1);
  // Removing the graft rows leaves a's start unexplained, and the check then reports the break at
  // a.
  tamper(dir.sub("target"), "DELETE FROM chain_grafts");
  target = open("target");
  Object broken = chain_check(*target, "acme");
  EXPECT_EQ(broken["intact"], Value(false));
  EXPECT_EQ(broken["broken_at"], Value(live[0]));
  EXPECT_NE(broken["reason"].as_str().find("it starts a second chain: only the tenant's first chained record may "
                                           "follow no predecessor"),
            std::string::npos);
  Object replay = target->call("replay_cycle", {live[0]}).as_object();
  EXPECT_EQ(replay["chain_intact"], Value(false));
  EXPECT_EQ(replay["integrity_issues"].as_list().front(), Value(live[0] + ": its chain hash does not verify"));
}

// Importing an export again once its source has written on adds only the new
// records, which join the chain the first import started.
TEST_F(Lineage, ImportingAnExportAgainJoinsOnlyItsNewRecords) {
  const std::string out = dir.sub("export");
  std::vector<std::string> live = export_populated(dir, out);
  auto copy = open("copy");
  // The fresh store's first import starts the tenant's chain, so no graft is needed.
  EXPECT_EQ(json_object(copy->call("import_memory", {out}))["imported"], Value(5));
  {
    auto source = open("source");
    // Caused by e, so it extends an existing tree.
    live.push_back(remember(*source, "acme", "written at the source later", {}, {live[4]}));
    source->call("export", {out, "acme"});
  }
  Object again = json_object(copy->call("import_memory", {out}));
  // Only the new record is imported; the five already present are counted as duplicates, and the
  // new one joins the chain after them.
  EXPECT_EQ(again["imported"], Value(1));
  EXPECT_EQ(again["skipped_duplicates"], Value(5));
  EXPECT_EQ(again["chain_intact_after"], Value(true));
  remember(*copy, "acme", "after the import");
  EXPECT_EQ(chain_check(*copy, "acme")["intact"], Value(true));
  // 7 = five from the first import, one joined later and one written here.
  EXPECT_EQ(copy->call("query", {"acme"}).as_list().size(), 7u);
  copy.reset();
  // No graft was recorded, because each import continued the chain rather than starting one.
  EXPECT_EQ(count_rows(dir.sub("copy"), "SELECT count(*) FROM chain_grafts"), 0);
}

TEST_F(Lineage, ATamperedExportIsRefusedWholeNamingTheBadRecord) {
  const std::string out = dir.sub("export");
  std::vector<std::string> live = export_populated(dir, out);
  const std::string original = slurp(out + "/records.json");
  const std::string manifest = slurp(out + "/MANIFEST.json");
  auto target = open("target");
  remember(*target, "other", "already here");

  // Edited without touching the manifest: the file digest no longer matches.
  std::string edited = original;
  // The first occurrence of gamma is c's content, so only c is changed.
  edited.replace(edited.find("gamma"), 5, "GAMMA");
  spit(out + "/records.json", edited);
  EXPECT_NE(error_of([&] { target->call("import_memory", {out}); }).find("records.json does not match its SHA-256"),
            std::string::npos);
  // With the digest fixed up too, the chain finds the record.
  std::string digest = to_hex(sha256(edited));
  std::string fixed = manifest;
  size_t at = fixed.find(to_hex(sha256(original)));
  ASSERT_NE(at, std::string::npos);
  fixed.replace(at, 64, digest);
  spit(out + "/MANIFEST.json", fixed);
  std::string error = error_of([&] { target->call("import_memory", {out}); });
  // The refusal is all or nothing: no acme record is stored, while the record of the other tenant
  // stays as it was.
  EXPECT_NE(error.find("ValueError: import refused, nothing was imported"), std::string::npos) << error;
  EXPECT_NE(error.find("breaks at record " + live[2]), std::string::npos) << error;
  EXPECT_TRUE(target->call("query", {"acme"}).as_list().empty());

  // With both files restored, the same export imports all five, so the refusals left no state that
  // blocks a later import.
  spit(out + "/records.json", original);
  spit(out + "/MANIFEST.json", manifest);
  EXPECT_EQ(json_object(target->call("import_memory", {out}))["imported"], Value(5));
  EXPECT_NE(error_of([&] { target->call("import_memory", {dir.sub("nowhere")}); }).find("holds no MANIFEST.json"),
            std::string::npos);
}

TEST_F(Lineage, ImportRefusesWhatItCannotStoreWhole) {
  {
    auto source = open("source");
    remember(*source, "acme", "one");
    // One export is markdown-only and has no records.json; the other is in both formats.
    source->call("export", {dir.sub("markdown"), "acme", "markdown"});
    source->call("export", {dir.sub("both"), "acme"});
  }
  auto target = open("target");
  EXPECT_NE(error_of([&] { target->call("import_memory", {dir.sub("markdown")}); }).find("lists no records.json"),
            std::string::npos);
  // A field the chain does not cover but this store has no column for.
  const std::string records = slurp(dir.sub("both/records.json"));
  std::string edited = records;
  // A zero-length replace inserts a field line before the first tenant_id line, which depends on
  // records.json indenting fields by six spaces.
  edited.replace(edited.find("      \"tenant_id\": \"acme\","), 0, "      \"mystery\": 1,\n");
  spit(dir.sub("both/records.json"), edited);
  std::string manifest = slurp(dir.sub("both/MANIFEST.json"));
  // The manifest digest is updated so that only the unknown field can cause the refusal.
  manifest.replace(manifest.find(to_hex(sha256(records))), 64, to_hex(sha256(edited)));
  spit(dir.sub("both/MANIFEST.json"), manifest);
  EXPECT_NE(error_of([&] { target->call("import_memory", {dir.sub("both")}); })
                .find("has a field 'mystery' this store does not know"),
            std::string::npos);
  // Nothing of the export reached the store.
  EXPECT_TRUE(target->call("query", {"acme"}).as_list().empty());
}

TEST_F(Lineage, ExportWritesOnlyWhereItIsSafe) {
  auto db = open();
  remember(*db, "acme", "one");
  // An unknown format writes nothing.
  EXPECT_EQ(error_of([&] { db->call("export", {dir.sub("pdf"), "acme", "pdf"}); }),
            "ValueError: format must be 'markdown', 'json' or 'both', got 'pdf'");
  // The format is checked before any directory is created.
  EXPECT_FALSE(fs::exists(dir.sub("pdf")));
  // A directory of the user's is never written into.
  fs::create_directories(dir.sub("mine"));
  spit(dir.sub("mine/notes.txt"), "keep");
  EXPECT_NE(error_of([&] { db->call("export", {dir.sub("mine"), "acme"}); }).find("holds no earlier export"),
            std::string::npos);
  // The user's file stays the only file there.
  EXPECT_EQ(tree_of(dir.sub("mine")).size(), 1u);
  // Nor through a link at the directory itself, which may have been planted
  // to send the export somewhere else; the directories above it are the
  // user's own path.
  fs::create_directory_symlink(dir.sub("mine"), dir.sub("link"));
  EXPECT_EQ(error_of([&] { db->call("export", {dir.sub("link"), "acme"}); }),
            "ValueError: refusing to export into " + dir.sub("link") + ": it is a symbolic link");
  // A dangling link is refused as well, and the export does not create the directory it points to.
  fs::create_directory_symlink(dir.sub("nowhere"), dir.sub("dangling"));
  EXPECT_NE(error_of([&] { db->call("export", {dir.sub("dangling"), "acme"}); }).find("it is a symbolic link"),
            std::string::npos);
  EXPECT_FALSE(fs::exists(dir.sub("nowhere")));
  EXPECT_EQ(tree_of(dir.sub("mine")).size(), 1u);
  // A link in a parent of the target is followed, so the export lands inside mine.
  db->call("export", {dir.sub("link/export"), "acme"});
  EXPECT_TRUE(fs::exists(dir.sub("mine/export/MANIFEST.json")));

  const std::string out = dir.sub("a/b/export");
  db->call("export", {out, "acme"});
  // Directories the export creates, parents included, get mode 0700, and its records.json gets
  // 0600.
  EXPECT_EQ(fs::status(dir.sub("a")).permissions() & fs::perms::all, fs::perms::owner_all);
  EXPECT_EQ(fs::status(out).permissions() & fs::perms::all, fs::perms::owner_all);
  EXPECT_EQ(fs::status(out + "/records.json").permissions() & fs::perms::all,
            fs::perms::owner_read | fs::perms::owner_write);
  // A narrower format leaves no file of the wider one behind.
  db->call("export", {out, "acme", "json"});
  EXPECT_FALSE(fs::exists(out + "/lineage"));
  db->call("export", {out, "acme", "markdown"});
  EXPECT_FALSE(fs::exists(out + "/records.json"));
  db->call("export", {out, "acme"});
  // After the format changes, no temporary or backup entry is left next to the export.
  EXPECT_EQ(names_in(dir.sub("a/b")), std::vector<std::string>{"export"}) << "nothing is left beside the export";
}

// With a home reached through a link, as on systems where /home leads to
// /var/home: "~/..." is exported into, and an empty directory the user made
// is filled, not replaced, so it keeps its inode and mode (a shell standing
// in it stays there) while the files written into it stay private.
TEST_F(Lineage, ExportFollowsTheUsersPathAndKeepsAnEmptyDirectory) {
  auto db = open();
  remember(*db, "acme", "one");
  remember(*db, "acme", "two");
  fs::create_directories(dir.sub("var/home"));
  fs::create_directory_symlink(dir.sub("var/home"), dir.sub("home"));
  // HOME is saved and put back by Restore's destructor, so it is restored even when an ASSERT
  // returns early. An unset HOME comes back as an empty string.
  const std::string saved = getenv("HOME") ? getenv("HOME") : "";
  setenv("HOME", dir.sub("home").c_str(), 1);
  struct Restore {
    const std::string& home;
    ~Restore() { setenv("HOME", home.c_str(), 1); }
  } restore{saved};

  const Object made = db->call("export", {"~/exports/today", "acme"}).as_object();
  // The tilde is expanded to HOME as given, and the reported path keeps the link rather than
  // resolving it.
  EXPECT_EQ(made.find("out_dir")->as_str(), dir.sub("home/exports/today"));
  const auto files = tree_of(dir.sub("var/home/exports/today"));
  EXPECT_EQ(files.size(), 4u) << "two lineage files, records.json and MANIFEST.json";

  const std::string kept = dir.sub("var/home/kept");
  // chmod after mkdir sets 0755 whatever the umask, so the check of the mode afterwards is
  // meaningful.
  ASSERT_EQ(mkdir(kept.c_str(), 0755), 0);
  ASSERT_EQ(chmod(kept.c_str(), 0755), 0);
  struct stat before, after;
  ASSERT_EQ(stat(kept.c_str(), &before), 0);
  db->call("export", {"~/kept", "acme"});
  ASSERT_EQ(stat(kept.c_str(), &after), 0);
  EXPECT_EQ(after.st_ino, before.st_ino) << "the directory is the user's, not a new one";
  EXPECT_EQ(after.st_mode & 07777, 0755u);
  // An export into the kept directory has the same files and bytes as one into a new directory.
  EXPECT_EQ(tree_of(kept), files);
  for (const auto& [name, content] : files) {
    ASSERT_EQ(stat((kept + "/" + name).c_str(), &after), 0);
    EXPECT_EQ(after.st_mode & 0777, 0600u) << name;
  }
  ASSERT_EQ(stat((kept + "/lineage").c_str(), &after), 0);
  EXPECT_EQ(after.st_mode & 0777, 0700u);
  EXPECT_EQ(names_in(dir.sub("var/home")), (std::vector<std::string>{"exports", "kept"}))
      << "nothing is left beside the export";
}

// A file the user puts into the empty directory while the export is being
// written is never replaced: the export fails, takes back what it had moved
// in, and leaves the user's file alone.
TEST_F(Lineage, ExportIntoAKeptDirectoryNeverReplacesWhatAppearsThere) {
  const std::string kept = dir.sub("kept");
  fs::create_directory(kept);
  {
    // ExportDir is driven directly, so a file can be planted between writing and commit, at a name
    // the export is about to put in place.
    ExportDir out(kept);
    out.make_lineage();
    out.write_lineage_file("tree.md", "tree");
    out.write_file("records.json", "[]", false);
    out.write_file("MANIFEST.json", "{}", true);
    spit(kept + "/MANIFEST.json", "the user's");
    EXPECT_NE(error_of([&] { out.commit(); }).find("OSError: cannot put the export in place at " + kept),
              std::string::npos);
  }
  // After ExportDir leaves scope, only the user's file remains, with its own content.
  EXPECT_EQ(tree_of(kept), (std::map<std::string, std::string>{{"MANIFEST.json", "the user's"}}));
  EXPECT_EQ(names_in(kept), std::vector<std::string>{"MANIFEST.json"});
  EXPECT_EQ(names_in(dir.path()), std::vector<std::string>{"kept"}) << "nothing is left beside it";
}

// An earlier export is replaced only when everything in it is what an
// export wrote: a file the user put there, even in lineage/, or a link at a
// file name makes the export refuse, and nothing is removed.
TEST_F(Lineage, ExportReplacesOnlyWhatAnEarlierExportWrote) {
  auto db = open();
  remember(*db, "acme", "one");
  const std::string out = dir.sub("export");
  db->call("export", {out, "acme"});
  const auto first = tree_of(out);
  struct Stranger {
    std::string name;
    std::function<void()> plant;
  };
  // Three kinds of stranger in an earlier export: an extra file in lineage/, an extra top-level
  // file, and records.json turned into a symbolic link to its own bytes. tree_of cannot tell that
  // link from the file because it follows links.
  const std::vector<Stranger> strangers{
      {"lineage/notes.md", [&] { spit(out + "/lineage/notes.md", "mine"); }},
      {"notes.txt", [&] { spit(out + "/notes.txt", "mine"); }},
      {"records.json", [&] {
         fs::rename(out + "/records.json", dir.sub("records.json"));
         fs::create_symlink(dir.sub("records.json"), out + "/records.json");
       }},
  };
  for (const Stranger& s : strangers) {
    SCOPED_TRACE(s.name);
    const auto before = tree_of(out);
    s.plant();
    const auto planted = tree_of(out);
    EXPECT_NE(error_of([&] { db->call("export", {out, "acme"}); }).find(s.name + " was not written by an earlier export"),
              std::string::npos);
    // The refusal removes nothing and writes nothing.
    EXPECT_EQ(tree_of(out), planted);
    // Removing the stranger makes the directory an earlier export again, and for the link case the
    // real file is moved back as well. The next export then gives the first tree.
    fs::remove(out + "/" + s.name);
    if (s.name == "records.json") fs::rename(dir.sub("records.json"), out + "/records.json");
    db->call("export", {out, "acme"});
    EXPECT_EQ(tree_of(out), first);
  }
  // A manifest of another tool marks no earlier export.
  spit(out + "/MANIFEST.json", R"({"format": "something-else", "files": {}})");
  // The directory is then treated as the user's: the export refuses and removes nothing, lineage/
  // included.
  EXPECT_NE(error_of([&] { db->call("export", {out, "acme"}); }).find("holds no earlier export"), std::string::npos);
  EXPECT_TRUE(fs::exists(out + "/lineage"));
}

// A write that fails halfway leaves the earlier export as it was and nothing
// beside it.
TEST_F(Lineage, AFailedExportLeavesTheEarlierOneWhole) {
  auto db = open();
  // Fifty memories make records.json larger than 4096 bytes, while each lineage file stays under
  // that.
  for (int i = 0; i < 50; ++i) remember(*db, "acme", "memory number " + std::to_string(i));
  const std::string out = dir.sub("exports/current");
  db->call("export", {out, "acme"});
  const auto earlier = tree_of(dir.sub("exports"));
  remember(*db, "acme", "one more");
  // Files may grow no larger than the lineage files: records.json fails.
  struct rlimit saved;
  ASSERT_EQ(getrlimit(RLIMIT_FSIZE, &saved), 0);
  // With SIGXFSZ ignored, a write past the limit fails with an error the export can report,
  // instead of ending the process.
  auto previous = std::signal(SIGXFSZ, SIG_IGN);
  struct rlimit small = saved;
  small.rlim_cur = 4096;
  ASSERT_EQ(setrlimit(RLIMIT_FSIZE, &small), 0);
  const std::string error = error_of([&] { db->call("export", {out, "acme"}); });
  // The limit and the signal handler are restored right after the call and before any check, so
  // later writes are not limited.
  setrlimit(RLIMIT_FSIZE, &saved);
  std::signal(SIGXFSZ, previous);
  EXPECT_NE(error.find("OSError: cannot write records.json"), std::string::npos) << error;
  // The earlier export is unchanged and nothing is left beside it.
  EXPECT_EQ(tree_of(dir.sub("exports")), earlier);
  EXPECT_EQ(names_in(dir.sub("exports")), std::vector<std::string>{"current"});
  // Once the limit is lifted the next export succeeds; error_of gives none when nothing is thrown.
  EXPECT_EQ(error_of([&] { db->call("export", {out, "acme"}); }), "none");
}

// An agent that stores each step as caused by the one before builds a long
// chain; its lineage file lists every record once and grows linearly.
TEST_F(Lineage, ALongChainExportsAsOneLinearLineageFile) {
  // Each step is caused by the one before, giving one root and a chain 20000 deep.
  constexpr int kSteps = 20000;
  auto db = open();
  std::vector<std::string> ids{remember(*db, "acme", "step 0")};
  for (int i = 1; i < kSteps; ++i) ids.push_back(remember(*db, "acme", "step " + std::to_string(i), {}, {ids.back()}));
  const std::string out = dir.sub("export");
  Object r = db->call("export", {out, "acme", "markdown"}).as_object();
  EXPECT_EQ(r["record_count"], Value(kSteps));
  EXPECT_EQ(r["root_count"], Value(1));
  auto files = tree_of(out);
  ASSERT_EQ(files.size(), 2u);  // the one lineage file and the manifest
  const std::string& tree = files["lineage/" + ids[0] + ".md"];
  // The file stays under 1000 bytes per record, so it cannot grow with the square of the depth.
  EXPECT_LT(tree.size(), kSteps * 1000u);
  std::vector<std::string> listed;
  std::istringstream lines(tree);
  for (std::string line; std::getline(lines, line);) {
    const size_t at = line.find("- **");
    if (at == std::string::npos) continue;
    // Each item is indented two spaces per depth, up to depth 40. For example, the item at index
    // 50 still starts at column 80. The first wrongly indented item ends the loop with one
    // failure.
    if (at != 2u * std::min<size_t>(listed.size(), 40)) {
      ADD_FAILURE() << "record " << listed.size() << " is indented by " << at;
      break;
    }
    // The text between "- **" and the next "**" is the record's id.
    listed.push_back(line.substr(at + 4, line.find("**", at + 4) - at - 4));
  }
  // Every step is listed once, in causal order.
  EXPECT_EQ(listed, ids);
}

TEST_F(Lineage, RollbackHidesLaterWritesAndKeepsThemInTheLog) {
  auto db = open();
  std::string kept = remember(*db, "acme", "before the snapshot about deployments");
  std::string other = remember(*db, "other", "another tenant about deployments");
  std::string id = db->call("create_snapshot", {"acme", "clean", Value()}).as_str();
  // Snapshot ids start with snap- and are 41 characters long.
  EXPECT_EQ(id.rfind("snap-", 0), 0u);
  EXPECT_EQ(id.size(), 41u);
  std::vector<std::string> later;
  for (int i = 0; i < 3; ++i) later.push_back(remember(*db, "acme", "later deployments note " + std::to_string(i)));
  db->call("supersede", {kept, later[0]});  // undone with the record that replaced it
  remember(*db, "other", "another tenant later about deployments");

  // An unknown id and a snapshot of another tenant are refused before anything changes, so both
  // tenants keep all their records.
  EXPECT_NE(error_of([&] { db->call("rollback_to_snapshot", {"snap-0000", "acme"}); }).find("KeyError: no snapshot"),
            std::string::npos);
  EXPECT_NE(error_of([&] { db->call("rollback_to_snapshot", {id, "other"}); }).find("belongs to another tenant"),
            std::string::npos);
  EXPECT_EQ(db->call("query", {"other"}).as_list().size(), 2u);
  EXPECT_EQ(db->call("query", {"acme"}).as_list().size(), 4u);

  std::string upper = id;
  for (char& ch : upper) ch = static_cast<char>(std::toupper(static_cast<unsigned char>(ch)));
  // The id matches in any letter case. The three later acme records are hidden, and their count is
  // returned.
  EXPECT_EQ(db->call("rollback_to_snapshot", {upper, "acme"}), Value(3));
  EXPECT_EQ(ids_of(db->call("query", {"acme"}).as_list()), (List{kept}));
  // kept was superseded by later[0], so once that record is rolled back, kept is no longer marked
  // superseded.
  EXPECT_EQ(db->call("get_scoped", {kept, "acme"}).get("superseded_by"), nullptr);
  EXPECT_TRUE(contains(ids_of(recall(*db, "acme", "before the snapshot deployments")), kept));
  List recalled = ids_of(recall(*db, "acme", "later deployments note"));
  for (const std::string& gone : later) EXPECT_FALSE(contains(recalled, gone));
  EXPECT_EQ(db->call("query", {"other"}).as_list().size(), 2u);
  // Export and chain check see only what is left after the rollback, and the chain stays intact.
  Object exported = db->call("export", {dir.sub("export"), "acme"}).as_object();
  EXPECT_EQ(exported["record_count"], Value(1));
  EXPECT_EQ(chain_check(*db, "acme")["intact"], Value(true));
  // A second rollback to the same snapshot finds nothing more to hide.
  EXPECT_EQ(db->call("rollback_to_snapshot", {id, "acme"}), Value(0));

  List snapshots = db->call("list_snapshots", {"acme"}).as_list();
  ASSERT_EQ(snapshots.size(), 1u);
  EXPECT_EQ(*snapshots[0].get("record_count"), Value(1));
  EXPECT_TRUE(db->call("list_snapshots", {"other"}).as_list().empty());
  db.reset();
  // Rolled-back records stay in the log as rows with delete_reason rollback, each with a rollback
  // event. Both rollback calls are recorded, even the one that hid nothing.
  EXPECT_EQ(count_rows(dir.sub("data"), "SELECT count(*) FROM records WHERE delete_reason = 'rollback'"), 3);
  EXPECT_EQ(count_rows(dir.sub("data"), "SELECT count(*) FROM record_events WHERE kind = 'rollback'"), 3);
  EXPECT_EQ(count_rows(dir.sub("data"), "SELECT count(*) FROM rollbacks"), 2);
}

// Exports `contents` as tenant acme of a store of its own, written before
// the caller's store, so every record carries an older clock.
std::string export_of(TempDir& dir, const std::string& name, const std::vector<std::string>& contents) {
  const std::string out = dir.sub(name + "-export");
  OndrelDB source(dir.sub(name), Object{});
  for (const std::string& content : contents) remember(source, "acme", content);
  source.call("export", {out, "acme"});
  return out;
}

// Sorted, so comparisons do not depend on the order query returns.
std::vector<std::string> contents_of(OndrelDB& db, const std::string& tenant) {
  std::vector<std::string> out;
  const Value records = db.call("query", {tenant});
  for (const Value& r : records.as_list()) out.push_back(content_of(r));
  std::sort(out.begin(), out.end());
  return out;
}

// Imported records keep the clocks of the store they came from; the store's
// own order of writing decides what came after a snapshot.
TEST_F(Lineage, RollbackHidesRecordsImportedAfterTheSnapshotAndKeepsThoseImportedBefore) {
  const std::string early = export_of(dir, "early", {"early one", "early two"});
  const std::string late = export_of(dir, "late", {"late one", "late two", "late three"});
  auto db = open();
  remember(*db, "acme", "x");
  db->call("import_memory", {early});
  std::string id = db->call("create_snapshot", {"acme", "clean", Value()}).as_str();
  db->call("import_memory", {late});
  remember(*db, "acme", "y");
  // 4 = the three late imports and y. The early records were imported before the snapshot and
  // stay, though both exports carry clocks older than x.
  EXPECT_EQ(db->call("rollback_to_snapshot", {id, "acme"}), Value(4));
  EXPECT_EQ(contents_of(*db, "acme"), (std::vector<std::string>{"early one", "early two", "x"}));
  EXPECT_EQ(chain_check(*db, "acme")["intact"], Value(true));
}

// A snapshot stored before sequence marks were kept falls back to the clock:
// everything from the first record written past its mark goes, nothing
// stored before it does.
TEST_F(Lineage, RollbackToASnapshotWithoutASequenceMark) {
  const std::string early = export_of(dir, "early", {"early one"});
  const std::string late = export_of(dir, "late", {"late one", "late two"});
  std::string id;
  {
    auto db = open();
    remember(*db, "acme", "x");
    db->call("import_memory", {early});
    id = db->call("create_snapshot", {"acme", "clean", Value()}).as_str();
    remember(*db, "other", "another tenant, after the snapshot");
    db->call("import_memory", {late});
    remember(*db, "acme", "y");
  }
  // Dropping seq_mark makes the snapshot look as though it was stored without a sequence mark.
  tamper(dir.sub("data"), "ALTER TABLE snapshots DROP COLUMN seq_mark");
  auto db = open();
  // 3 = late one, late two and y. The other tenant's record, the first written after the snapshot,
  // stays.
  EXPECT_EQ(db->call("rollback_to_snapshot", {id, "acme"}), Value(3));
  EXPECT_EQ(contents_of(*db, "acme"), (std::vector<std::string>{"early one", "x"}));
  EXPECT_EQ(contents_of(*db, "other"), (std::vector<std::string>{"another tenant, after the snapshot"}));
}

TEST_F(Lineage, GcSweepsLowValueLeavesAndKeepsChainsAndPinnedMemories) {
  auto db = open();
  std::string low_root = remember(*db, "acme", "low root", {}, {}, 0.1);
  std::string low_leaf = remember(*db, "acme", "low leaf", {}, {low_root}, 0.1);
  std::string cause = remember(*db, "acme", "low cause of something kept", {}, {}, 0.1);
  remember(*db, "acme", "kept effect", {}, {cause});
  std::string pinned = remember(*db, "acme", "pinned", {"pinned"}, {}, 0.1);
  std::string skill = remember(*db, "acme", "a skill", {}, {}, 0.9);
  remember(*db, "other", "other low", {}, {}, 0.1);

  // Six acme records are scanned; the other tenant's record is not.
  Object expected{{"scanned", 6}, {"deleted", 2}, {"protected_by_causal", 1}, {"protected_by_importance", 2}};
  // A dry_run of true and a missing one both only report, and the records stay.
  for (const Value& dry : {Value(true), Value()}) {
    Object r = db->call("gc_sweep", {"acme"}, Object{{"dry_run", dry}}).as_object();
    EXPECT_EQ(r["dry_run"], Value(true));
    for (const auto& [k, v] : expected) EXPECT_EQ(r[k], v) << k;
  }
  EXPECT_EQ(db->call("query", {"acme"}).as_list().size(), 6u);
  // Only an explicit false deletes.
  Object done = db->call("gc_sweep", {"acme"}, Object{{"dry_run", false}}).as_object();
  EXPECT_EQ(done["dry_run"], Value(false));
  EXPECT_EQ(done["deleted"], Value(2));
  List left = ids_of(db->call("query", {"acme"}).as_list());
  // low_root goes along with its leaf. cause stays because its effect is kept, the record tagged
  // pinned stays at importance 0.1, and skill stays with its 0.9.
  EXPECT_FALSE(contains(left, low_root));
  EXPECT_FALSE(contains(left, low_leaf));
  EXPECT_TRUE(contains(left, cause));
  EXPECT_TRUE(contains(left, pinned));
  EXPECT_TRUE(contains(left, skill));
  // Swept records are gone from direct reads and from recall, the chain still checks intact, and
  // they stay gone after reopening.
  EXPECT_TRUE(db->call("get_scoped", {low_leaf, "acme"}).is_null());
  EXPECT_FALSE(contains(ids_of(recall(*db, "acme", "low leaf root")), low_leaf));
  EXPECT_EQ(chain_check(*db, "acme")["intact"], Value(true));
  EXPECT_EQ(db->call("query", {"other"}).as_list().size(), 1u);
  db.reset();
  db = open();
  EXPECT_TRUE(db->call("get_scoped", {low_root, "acme"}).is_null());
}

// Intentions, proposals and hypotheses keep their state in records of the
// log; a sweep that took one would silently change that state.
TEST_F(Lineage, GcNeverSweepsGovernanceRecords) {
  auto db = open();
  std::string intention = remember(*db, "acme", "an intention", {"velk:intention"}, {}, 0.1);
  std::string plain = remember(*db, "acme", "plain low", {}, {}, 0.1);
  Object done = db->call("gc_sweep", {"acme"}, Object{{"dry_run", false}}).as_object();
  // Only the plain record goes; the intention, at the same low importance, is kept.
  EXPECT_EQ(done["deleted"], Value(1));
  EXPECT_EQ(done["protected_by_importance"], Value(1));
  List left = ids_of(db->call("query", {"acme"}).as_list());
  EXPECT_TRUE(contains(left, intention));
  EXPECT_FALSE(contains(left, plain));
}

TEST_F(Lineage, ReembedBackfillsMemoriesWrittenWithoutVectors) {
  std::vector<std::string> ids;
  {
    // With embedding set to none, records are stored without vectors, and reembed reports no
    // active embedder.
    auto db = open("data", Object{{"embedding", "none"}});
    ids.push_back(remember(*db, "acme", "written without vectors"));
    ids.push_back(remember(*db, "acme", "also without vectors"));
    Object off = json_object(db->call("reembed", {"acme"}));
    EXPECT_EQ(off["embedder_active"], Value(false));
  }
  // Reopened with default settings, the store embeds the third record on write.
  auto db = open();
  ids.push_back(remember(*db, "acme", "written with vectors"));
  Object r = json_object(db->call("reembed", {"acme"}));
  EXPECT_EQ(r["embedder_active"], Value(true));
  EXPECT_EQ(r["scanned"], Value(3));
  // Two records are backfilled and one was already embedded.
  EXPECT_EQ(r["embedded"], Value(2));
  EXPECT_EQ(r["already_embedded"], Value(1));
  EXPECT_EQ(r["errors"], Value(0));
  EXPECT_EQ(json_object(db->call("reembed", {"acme"}))["embedded"], Value(0));
  // The chain stays intact after backfilling.
  EXPECT_EQ(chain_check(*db, "acme")["intact"], Value(true));
  db.reset();
  db = open();
  // After reopening, all three count as embedded, so the backfilled vectors were stored.
  EXPECT_EQ(json_object(db->call("reembed", {"acme"}))["already_embedded"], Value(3));
}

TEST_F(Lineage, VerifyRebuildableCountsLiveMemoriesAndTrees) {
  auto db = open();
  populate(*db);
  Object r = json_object(db->call("verify_rebuildable", {"acme"}));
  // The counts match what populate gives an export: five live memories in two trees.
  EXPECT_EQ(r["record_count"], Value(5));
  EXPECT_EQ(r["root_count"], Value(2));
  EXPECT_EQ(r["chain_intact"], Value(true));
  EXPECT_NE(r["note"].as_str().find("rebuilt"), std::string::npos);
}

}  // namespace
}  // namespace velk::testing
