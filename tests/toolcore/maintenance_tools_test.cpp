// gc, snapshot, list_snapshots_tool and rollback on a scripted engine.
#include "toolcore_fixture.h"

namespace velk::testing {
namespace {

using MaintenanceTools = ToolTest;

TEST_F(MaintenanceTools, GcPassesItsModeAsTrueOrFalse) {
  // A null dry_run is the default, a dry run; only a value that tests false executes.
  const struct {
    // Absent (nullopt) means the key is not passed at all, while Value() passes an explicit null.
    std::optional<Value> given;
    bool dry_run;
  } cases[] = {{std::nullopt, true}, {Value(), true},      {Value(true), true}, {Value("false"), true},
               {Value(false), false}, {Value(0), false}, {Value(""), false}};
  for (const auto& c : cases) {
    Object kwargs;
    if (c.given) kwargs.set("dry_run", *c.given);
    // The scripted reply echoes the mode, so the report text matches whichever case runs.
    store->answer("gc_sweep", Object{{"dry_run", c.dry_run}});
    text("gc", kwargs);
    // The tenant reaches gc_sweep by position, and only dry_run goes by name, as a real bool.
    EXPECT_EQ(to_json(last_store_call().args), R"(["acme"])");
    EXPECT_EQ(last_store_call().kwargs, (Object{{"dry_run", c.dry_run}})) << to_json(kwargs);
  }
  EXPECT_EQ(to_json(collector->calls.back().meta), R"({"tenant": "acme"})");
}

TEST_F(MaintenanceTools, GcReportLines) {
  // Counts missing from the reply print as 0, and a true dry_run gives the DRY RUN heading.
  store->answer("gc_sweep", Object{{"dry_run", true}, {"scanned", 10}});
  EXPECT_EQ(text("gc", {}),
            "GC Sweep (DRY RUN):\n  Scanned:                10\n  Deleted:                0\n"
            "  Protected (causal):     0\n  Protected (importance): 0");
  // Without dry_run the heading reads EXECUTED. Scanned 2.0 keeps its decimal form, and a Failed
  // line is added only because failed is present.
  store->answer("gc_sweep", Object{{"scanned", 2.0}, {"deleted", 1}, {"protected_by_causal", 3},
                                   {"protected_by_importance", 4}, {"failed", 3}});
  EXPECT_EQ(text("gc", {}),
            "GC Sweep (EXECUTED):\n  Scanned:                2.0\n  Deleted:                1\n"
            "  Protected (causal):     3\n  Protected (importance): 4\n  Failed:                 3");
  // A failed count given as text, and a null reply, both make the report raise TypeError, and the
  // call is recorded not ok.
  store->answer("gc_sweep", Object{{"failed", "3"}});
  EXPECT_EQ(error_of_call([&] { call("gc", {}); }).substr(0, 10), "TypeError:");
  store->answer("gc_sweep", Value());
  EXPECT_EQ(error_of_call([&] { call("gc", {}); }).substr(0, 10), "TypeError:");
  EXPECT_FALSE(collector->calls.back().ok);
}

TEST_F(MaintenanceTools, SnapshotNameAndDescriptionBounds) {
  store->answer("create_snapshot", "snap-1");
  // 255 n plus one é is 256 characters but 257 bytes, so the limit is counted in characters.
  const std::string name256 = std::string(255, 'n') + "\u00e9";
  EXPECT_EQ(text("snapshot", {{"name", name256}}), "Snapshot created: snap-1 (name=" + name256 + ")");
  // The engine gets tenant, name and description by position, and a missing description is null.
  EXPECT_EQ(to_json(last_store_call().args), to_json(List{"acme", name256, Value()}));
  // An empty name is allowed, and a description of exactly 1024 characters is at the limit.
  EXPECT_EQ(text("snapshot", {{"name", ""}, {"description", std::string(1024, 'd')}, {"tenant_id", ""}}),
            "Snapshot created: snap-1 (name=)");
  // Saving the engine call count lets the check below prove neither length error reached the
  // engine.
  const size_t engine_calls = store->calls.size();
  EXPECT_EQ(error_of_call([&] { call("snapshot", {{"name", std::string(257, 'n')}}); }),
            "ValueError: snapshot name must be <= 256 chars");
  // The length refusal is recorded not ok and still carries the tenant in its meta.
  EXPECT_EQ(to_json(collector->calls.back().meta), R"({"tenant": "acme"})");
  EXPECT_FALSE(collector->calls.back().ok);
  EXPECT_EQ(error_of_call([&] { call("snapshot", {{"name", "n"}, {"description", std::string(1025, 'd')}}); }),
            "ValueError: description must be <= 1024 chars");
  EXPECT_EQ(store->calls.size(), engine_calls);
  store->answer("create_snapshot", Value());
  // A null snapshot id from the engine prints as None. tenant t2 is passed through in first
  // position.
  EXPECT_EQ(text("snapshot", {{"name", "n"}, {"tenant_id", "t2"}}), "Snapshot created: None (name=n)");
  EXPECT_EQ(to_json(last_store_call().args), R"(["t2", "n", null])");
}

TEST_F(MaintenanceTools, ListSnapshotsRows) {
  // With no answer scripted, and with an empty list, the listing gives the same text.
  EXPECT_EQ(text("list_snapshots_tool", {}), "No snapshots found.");
  store->answer("list_snapshots", List{});
  EXPECT_EQ(text("list_snapshots_tool", {}), "No snapshots found.");
  store->answer("list_snapshots",
                List{Object{{"snapshot_id", "snap-a"}, {"name", "first"}, {"created_at_wall_ms", 1700000000000},
                            {"record_count", 12}, {"description", "before the refactor"}},
                     Object{}, Object{{"name", Value()}, {"description", ""}}});
  // Missing id and name show ?, a null name shows None, and a missing ts or records count shows 0.
  // A description gets its own indented line only when it is non-empty.
  EXPECT_EQ(text("list_snapshots_tool", {}),
            "Snapshots (3 found):\n"
            "  - snap-a name=first ts=1700000000000 records=12\n"
            "    before the refactor\n"
            "  - ? name=? ts=0 records=0\n"
            "  - ? name=None ts=0 records=0");
  EXPECT_EQ(to_json(last_store_call().args), R"(["acme"])");
  // The record is named list_snapshots, not by the tool name, and it has no meta.
  EXPECT_EQ(collector->calls.back().tool, "list_snapshots");
  EXPECT_TRUE(collector->calls.back().meta.is_null());
}

TEST_F(MaintenanceTools, RollbackChecksTheIdFormBeforeTheEngine) {
  store->answer("rollback_to_snapshot", 1);
  // The uppercase id is accepted and passed before the tenant, and the engine's count reply fills
  // the message.
  EXPECT_EQ(text("rollback", {{"snapshot_id", "SNAP-ABCDEF-0123"}}), "Rolled back 1 records to snapshot SNAP-ABCDEF-0123");
  EXPECT_EQ(to_json(last_store_call().args), R"(["SNAP-ABCDEF-0123", "acme"])");
  // Each bad form, including a trailing newline and a 257-character id, fails with the same
  // message.
  for (const std::string& bad : std::vector<std::string>{"snap-", "snap-xyz", "snapshot-1", "snap-1\n", "snap-" + std::string(252, 'a')}) {
    EXPECT_EQ(error_of_call([&] { call("rollback", {{"snapshot_id", bad}}); }), "ValueError: Invalid snapshot_id format");
  }
  // Only the first, valid rollback reached the engine.
  EXPECT_EQ(store->calls.size(), 1u);
  EXPECT_EQ(collector->calls.back().tool, "rollback");
  EXPECT_FALSE(collector->calls.back().ok);
  // With a key set and the runtime rebuilt, even the malformed id gets the authentication error,
  // so that check runs before the format check.
  env["VELK_API_KEY"] = "k";
  fresh_runtime();
  EXPECT_EQ(error_of_call([&] { call("rollback", {{"snapshot_id", "bad"}}); }).substr(0, 34),
            "ValueError: Authentication failed:");
}

// The same tools on the engine itself.
class MaintenanceOnTheEngine : public ToolTest {
 protected:
  // Base setup runs first, then real_store switches the tools from scripted answers to the engine
  // itself.
  void SetUp() override {
    ToolTest::SetUp();
    real_store = true;
  }
};

TEST_F(MaintenanceOnTheEngine, RollbackHidesMemoriesImportedAfterTheSnapshot) {
  // Three memories are written and exported from store-a, then store-b is opened fresh so they
  // come in only later, by import.
  const std::string exported = (cwd() / "export").string();
  env["VELK_DATA_DIR"] = (home() / "store-a").string();
  for (const char* content : {"imported alpha", "imported beta", "imported gamma"})
    text("remember", {{"content", content}});
  text("export", {{"out_dir", exported}});
  env["VELK_DATA_DIR"] = (home() / "store-b").string();
  fresh_runtime();
  text("remember", {{"content", "kept x"}});
  const std::string made = text("snapshot", {{"name", "before the import"}});
  ASSERT_EQ(made.rfind("Snapshot created: snap-", 0), 0u) << made;
  // The prefix "Snapshot created: " is 18 characters, so the id runs from 18 up to " (name=".
  const std::string id = made.substr(18, made.find(" (name=") - 18);
  text("import_memory", {{"in_dir", exported}});
  text("remember", {{"content", "later y"}});
  // Rolling back hides the three imported memories and later y, four records in all.
  EXPECT_EQ(text("rollback", {{"snapshot_id", id}}), "Rolled back 4 records to snapshot " + id);
  const std::string recent = text("list_recent", {});
  EXPECT_NE(recent.find("kept x"), std::string::npos) << recent;
  // The memory written before the snapshot stays listed, and nothing added after it does.
  for (const char* gone : {"imported", "later y"}) EXPECT_EQ(recent.find(gone), std::string::npos) << recent;
}

}  // namespace
}  // namespace velk::testing
