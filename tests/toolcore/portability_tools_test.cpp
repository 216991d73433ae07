// export, import_memory, verify_rebuildable and reembed on a scripted engine.
#include "toolcore_fixture.h"

namespace velk::testing {
namespace {

using PortabilityTools = ToolTest;

// Each chain_intact value is written into the sentence as True, False or None. The other four
// fields of the reply are copied into fixed wording, so one expected string covers all three
// cases.
TEST_F(PortabilityTools, ExportWordsTheEnginesResult) {
  const Object result{{"record_count", 5}, {"root_count", 2}, {"out_dir", "/abs/out"}, {"files_written", 4}};
  const struct {
    Value chain;
    const char* shown;
  } cases[] = {{true, "True"}, {false, "False"}, {Value(), "None"}};
  for (const auto& c : cases) {
    // The base result is copied on every pass so that chain_intact is set fresh on the shared
    // fields.
    Object r = result;
    r.set("chain_intact", c.chain);
    store->answer("export", r);
    EXPECT_EQ(text("export", {{"out_dir", "out"}}),
              std::string("Exported 5 live memories across 2 causal lineage(s) to /abs/out (4 files; chain_intact=") +
                  c.shown +
                  "). Read lineage/*.md to walk each tree with caused_by inline; MANIFEST.json carries the "
                  "tamper-evident chain head.");
  }
  // The arguments are positional: out_dir exactly as given, the default tenant acme, and format,
  // which defaults to "both". Outside the daemon path the relative "out" is not resolved.
  EXPECT_EQ(to_json(last_store_call().args), R"(["out", "acme", "both"])");
  // An empty tenant_id falls back to the default tenant. The format is passed on unchecked, so
  // "pdf" reaches the engine, and "~/x" is not expanded here.
  text("export", {{"out_dir", "~/x"}, {"tenant_id", ""}, {"format", "pdf"}});
  EXPECT_EQ(to_json(last_store_call().args), R"(["~/x", "acme", "pdf"])");
  // Export records no meta at all, not even the tenant.
  EXPECT_TRUE(collector->calls.back().meta.is_null());
  // With root_count missing, the wording step raises a KeyError that names it, and the collector
  // marks the call as failed.
  store->answer("export", Object{{"record_count", 1}});
  EXPECT_EQ(error_of_call([&] { call("export", {{"out_dir", "o"}}); }), "KeyError: 'root_count'");
  EXPECT_FALSE(collector->calls.back().ok);
}

// The chain verdict is chosen like this: a literal false in chain_feature_enabled gives N/A; an
// absent flag counts as enabled; 0 does not switch it off; chain_intact_after must be truthy for
// INTACT, and if it is absent the verdict is BROKEN. An absent or empty tenants list is shown as
// "(none)".
TEST_F(PortabilityTools, ImportVerdictsAndTenants) {
  const std::string tail = ". Safe to re-run (idempotent by event_id).";
  const struct {
    const char* result;
    const char* tenants;
    const char* chain;
  } cases[] = {
      {R"({"chain_feature_enabled": false, "chain_intact_after": true})", "(none)", "N/A (chain_hash feature off)"},
      {R"({})", "(none)", "BROKEN"},
      {R"({"chain_intact_after": true, "tenants": ["a", "b"]})", "a, b", "INTACT"},
      {R"({"chain_feature_enabled": 0, "chain_intact_after": 1, "tenants": []})", "(none)", "INTACT"},
  };
  for (const auto& c : cases) {
    Object r = parse_json(c.result).as_object();
    r.set("imported", 3);
    r.set("skipped_duplicates", 1);
    // A float count keeps its decimal point, so 2.0 is shown as "2.0" rather than "2".
    r.set("reembedded", 2.0);
    // The reply is handed over as JSON text, so the tool has to parse a string reply itself.
    store->answer("import_memory", to_json(r));
    EXPECT_EQ(text("import_memory", {{"in_dir", "d"}}),
              std::string("Imported 3 memories (1 already present, skipped; 2.0 re-embedded) into tenant(s): ") +
                  c.tenants + ". Original event_ids, timestamps, and causal + chain links preserved; "
                  "tamper-evident chain: " + c.chain + tail);
  }
  // Import passes only in_dir; no tenant is sent.
  EXPECT_EQ(to_json(last_store_call().args), R"(["d"])");
  store->answer("import_memory", "not json");
  // Text that is not JSON makes the parse fail.
  EXPECT_THROW(call("import_memory", {{"in_dir", "d"}}), Error);
  store->answer("import_memory", R"({"tenants": null, "imported": 1})");
  // A null tenants list cannot be joined, so the call fails with a TypeError rather than a
  // KeyError.
  EXPECT_EQ(error_of_call([&] { call("import_memory", {{"in_dir", "d"}}); }).substr(0, 10), "TypeError:");
  store->answer("import_memory", Object{});
  // An object reply, given in place of JSON text, also fails with a TypeError, and the failure is
  // recorded.
  EXPECT_EQ(error_of_call([&] { call("import_memory", {{"in_dir", "d"}}); }).substr(0, 10), "TypeError:");
  EXPECT_FALSE(collector->calls.back().ok);
}

// With VELK_MODE removed the mode is auto. The connector hands back the store, so the rendezvous
// succeeds and every call goes through the daemon handle.
TEST_F(PortabilityTools, ThroughTheDaemonPathsAreResolvedWhereTheSessionRuns) {
  // The daemon's working directory is another session's: what this session
  // calls "myexport" must reach it as this session's.
  env.erase("VELK_MODE");
  connector = [this](const std::string&) { return std::static_pointer_cast<StoreHandle>(store); };
  store->answer("export", Object{{"record_count", 0}, {"root_count", 0}, {"out_dir", "o"},
                                 {"files_written", 1}, {"chain_intact", true}});
  store->answer("import_memory", R"({"imported": 0, "skipped_duplicates": 0, "reembedded": 0})");
  const struct {
    const char* given;
    std::string sent;
  } cases[] = {
      {"myexport", (cwd() / "myexport").string()},
      {"a/../b", (cwd() / "a/../b").string()},
      {"~/x", (home() / "x").string()},
      {"~", home().string()},
      {"/abs/out", "/abs/out"},
      {"", ""},  // refused by the engine itself
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.given);
    text("export", {{"out_dir", c.given}});
    // Argument 0 is the path for both export and import_memory.
    EXPECT_EQ(to_json(last_store_call().args.at(0)), to_json(Value(c.sent)));
    text("import_memory", {{"in_dir", c.given}});
    EXPECT_EQ(to_json(last_store_call().args.at(0)), to_json(Value(c.sent)));
  }
  // No embedded store was opened; every call reached the store through the connector.
  EXPECT_TRUE(opened.empty());
}

// The reply always starts "Rebuildable ✓" whatever the verdict. Here an absent
// chain_feature_enabled means off and gives N/A, which is the opposite of import. The note is
// appended raw: null prints "None", and "" leaves a trailing space after the period.
TEST_F(PortabilityTools, VerifyRebuildableOpensTheSameWayWhateverTheVerdict) {
  const struct {
    const char* result;
    const char* reply;
  } cases[] = {
      {R"({"chain_feature_enabled": true, "chain_intact": false, "record_count": 4, "root_count": 1, "note": "n"})",
       "Rebuildable \u2713 \u2014 4 live memories in 1 causal lineage(s); tamper-evident chain: BROKEN. n"},
      {R"({"chain_intact": true, "record_count": 0, "root_count": 0, "note": ""})",
       "Rebuildable \u2713 \u2014 0 live memories in 0 causal lineage(s); tamper-evident chain: "
       "N/A (chain_hash feature off). "},
      {R"({"chain_feature_enabled": 1, "chain_intact": true, "record_count": 2, "root_count": 2, "note": null})",
       "Rebuildable \u2713 \u2014 2 live memories in 2 causal lineage(s); tamper-evident chain: INTACT. None"},
  };
  for (const auto& c : cases) {
    store->answer("verify_rebuildable", c.result);
    EXPECT_EQ(text("verify_rebuildable", {{"tenant_id", ""}}), c.reply);
  }
  // The only argument is the tenant, and an empty one becomes acme.
  EXPECT_EQ(to_json(last_store_call().args), R"(["acme"])");
  store->answer("verify_rebuildable", R"({"record_count": 1, "root_count": 1})");
  // With note absent the wording fails with a KeyError naming note, even though the chain keys are
  // missing too.
  EXPECT_EQ(error_of_call([&] { call("verify_rebuildable", {}); }), "KeyError: 'note'");
}

// With errors at 0 the reply closes with the full-coverage sentence. With errors above 0 it says
// that many memories still lack an embedding, for example 3 errors gives "3 memories still lack an
// embedding".
TEST_F(PortabilityTools, ReembedReportsWhatStillLacksAnEmbedding) {
  store->answer("reembed", R"({"embedder_active": true, "embedded": 7, "scanned": 10, "already_embedded": 2,
                               "skipped_no_text": 1, "errors": 0})");
  EXPECT_EQ(text("reembed", {}),
            "Backfilled 7 of 10 memories (2 already embedded, 1 had no embeddable text, 0 errors). Semantic recall "
            "now covers your full history. Chain integrity preserved; safe to re-run.");
  store->answer("reembed", R"({"embedder_active": true, "embedded": 4, "scanned": 10, "already_embedded": 2,
                               "skipped_no_text": 1, "errors": 3})");
  EXPECT_EQ(text("reembed", {}),
            "Backfilled 4 of 10 memories (2 already embedded, 1 had no embeddable text, 3 errors). 3 memories still "
            "lack an embedding; running reembed again retries them. Chain integrity preserved; safe to re-run.");
  // An embedder_active that is false, null or absent all give the no-embedder reply, which ignores
  // the other counts and is still a successful call.
  for (const char* off : {R"({"embedder_active": false, "embedded": 1})", R"({"embedder_active": null})", "{}"}) {
    store->answer("reembed", off);
    EXPECT_EQ(text("reembed", {}).substr(0, 27), "No embedder is active, so t");
    EXPECT_TRUE(collector->calls.back().ok);
  }
  store->answer("reembed", R"({"embedder_active": true, "embedded": 1, "scanned": 1, "already_embedded": 0,
                               "skipped_no_text": 0})");
  // Once the embedder is active, every count is required; a missing errors count raises a
  // KeyError.
  EXPECT_EQ(error_of_call([&] { call("reembed", {}); }), "KeyError: 'errors'");
}

}  // namespace
}  // namespace velk::testing
