// A store and exports written before imports recorded their chain grafts
// (fixtures/before_grafts, README there): they keep the verdict the engine
// that wrote them gave, and only what that engine could have written is
// taken as a graft.
#include <gtest/gtest.h>

#include "engine_test_support.h"

namespace velk::testing {
namespace {

namespace fs = std::filesystem;

const fs::path kFixtures = fs::path(VELK_ENGINE_FIXTURES) / "before_grafts";

// Records of store A, in log order: its own first memory, the three store B
// exported (the first starting a chain of its own), its own memory after.
const std::string kA1 = "35801e4b-73fc-433a-ac86-dfb2cf7551ac";
const std::string kB1 = "08d983f1-09a9-48e2-8c4b-5e66b5f212e7";
const std::string kA2 = "88ad9872-e7d8-48bf-b7a2-972abcd4a8d0";

Object json_object(const Value& text) { return parse_json(text.as_str()).as_object(); }

Object chain_check(OndrelDB& db) { return db.call("recall_consistency_check", {"acme", Value()}).as_object(); }

class BeforeGrafts : public ::testing::Test {
 protected:
  // Store A as that engine left it, in data directory `name`, with `edit`
  // (SQL) done to it before this engine opens it.
  std::string store_a(const std::string& name, const std::string& edit = "") {
    const std::string data = dir.sub(name);
    fs::create_directories(data);
    tamper(data, slurp(kFixtures / "store-a.sql") + edit);
    return data;
  }

  // A copy of one of the fixture's export directories.
  std::string export_copy(const std::string& name) {
    const std::string out = dir.sub(name + "-" + std::to_string(++copies));
    fs::copy(kFixtures / name, out, fs::copy_options::recursive);
    return out;
  }

  TempDir dir;
  int copies = 0;
};

TEST_F(BeforeGrafts, AStoreKeepsItsVerdictAndItsExportMarksTheGraft) {
  const std::string data = store_a("a");
  const std::string out = dir.sub("export");
  {
    OndrelDB a(data);
    Object check = chain_check(a);
    EXPECT_EQ(check["intact"], Value(true)) << to_json(check);
    EXPECT_EQ(check["total"], Value(5));
    EXPECT_EQ(json_object(a.call("verify_rebuildable", {"acme"}))["chain_intact"], Value(true));
    Object replay = a.call("replay_cycle", {kB1}).as_object();
    EXPECT_EQ(replay["chain_intact"], Value(true)) << to_json(replay);
    EXPECT_EQ(a.call("export", {out, "acme"}).as_object()["chain_intact"], Value(true));
    remember(a, "acme", "written by this engine");
    EXPECT_EQ(chain_check(a)["intact"], Value(true));
  }
  // Recorded once, noted in the schema version: another open changes nothing.
  EXPECT_EQ(count_rows(data, "SELECT group_concat(seq) FROM chain_grafts"), 2);
  EXPECT_EQ(count_rows(data, "SELECT value FROM meta WHERE key = 'schema_version'"), 2);
  {
    OndrelDB a(data);
    EXPECT_EQ(chain_check(a)["intact"], Value(true));
  }
  EXPECT_EQ(count_rows(data, "SELECT count(*) FROM chain_grafts"), 1);

  // The export marks the graft, so it imports whole anywhere.
  const std::string records = slurp(out + "/records.json");
  const size_t mark = records.find("\"chain_graft\": true");
  ASSERT_NE(mark, std::string::npos);
  EXPECT_EQ(mark, records.rfind("\"chain_graft\""));
  EXPECT_LT(records.find(kB1), mark);
  EXPECT_GT(records.find("\"event_id\"", records.find(kB1)), mark);
  OndrelDB copy(dir.sub("copy"));
  Object imported = json_object(copy.call("import_memory", {out}));
  EXPECT_EQ(imported["imported"], Value(5));
  EXPECT_EQ(imported["chain_intact_after"], Value(true));
}

// Only a start that engine's own import could have left becomes a graft:
// its own hash recomputes from the start. A link edited to look like one
// stays a break.
TEST_F(BeforeGrafts, OnlyAStartWhoseHashHoldsBecomesAGraft) {
  const struct {
    const char* what;
    std::string edit;
    std::string broken_at;  // empty: intact
    const char* reason;
    int64_t grafts;
  } cases[] = {
      {"as written", "", "", "", 1},
      {"a local record's link zeroed",
       "UPDATE records SET chain_prev = zeroblob(32) WHERE event_id = '" + kA2 + "';", kA2,
       "it starts a second chain", 1},
      {"the imported start's payload edited",
       "UPDATE records SET payload = '{\"content\": \"forged\"}' WHERE event_id = '" + kB1 + "';", kB1,
       "it starts a second chain", 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    const std::string data = store_a(std::string("edited-") + std::to_string(&c - cases), c.edit);
    {
      OndrelDB a(data);
      Object check = chain_check(a);
      EXPECT_EQ(check["intact"], Value(c.broken_at.empty())) << to_json(check);
      if (!c.broken_at.empty()) {
        EXPECT_EQ(check["broken_at"], Value(c.broken_at));
        EXPECT_NE(check["reason"].as_str().find(c.reason), std::string::npos) << check["reason"].as_str();
      }
    }
    EXPECT_EQ(count_rows(data, "SELECT count(*) FROM chain_grafts"), c.grafts);
  }
}

// Exports written then import as they did then: a second chain start needs
// no mark, and becomes a graft here. An export that says it was written
// since needs the mark.
TEST_F(BeforeGrafts, ItsExportsImportAsTheyDidThen) {
  const struct {
    const char* what;
    const char* export_dir;
    const char* held;  // what the tenant holds first: nothing, a memory of its own, or B's export
    int64_t version;   // 0: as written
    int64_t imported;
    int64_t grafts;
  } cases[] = {
      {"B into a tenant with memories", "export-b", "memory", 0, 3, 1},
      {"A into a new tenant", "export-a", "", 0, 5, 1},
      {"A into a tenant with memories", "export-a", "memory", 0, 5, 2},
      {"A over B's records", "export-a", "export-b", 0, 2, 1},
      {"A claiming a later version", "export-a", "", 2, 0, 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    const std::string in = export_copy(c.export_dir);
    if (c.version != 0) {
      Object manifest = parse_json(slurp(in + "/MANIFEST.json")).as_object();
      manifest.set("version", c.version);
      spit(in + "/MANIFEST.json", to_json_indented(manifest));
    }
    const std::string data = dir.sub(std::string("target-") + std::to_string(&c - cases));
    {
      OndrelDB target(data);
      if (c.held == std::string("memory")) remember(target, "acme", "a memory of its own");
      if (c.held == std::string("export-b")) target.call("import_memory", {export_copy("export-b")});
      if (c.imported == 0) {
        const std::string error = error_of([&] { target.call("import_memory", {in}); });
        EXPECT_NE(error.find("breaks at record " + kB1 + ": it starts a second chain"), std::string::npos) << error;
        continue;
      }
      Object imported = json_object(target.call("import_memory", {in}));
      EXPECT_EQ(imported["imported"], Value(c.imported));
      EXPECT_EQ(imported["chain_intact_after"], Value(true));
      remember(target, "acme", "written after the import");
      EXPECT_EQ(chain_check(target)["intact"], Value(true));
    }
    EXPECT_EQ(count_rows(data, "SELECT count(*) FROM chain_grafts"), c.grafts);
  }
}

}  // namespace
}  // namespace velk::testing
