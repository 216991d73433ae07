// recall_consistency_check, load_cycle and replay_cycle on a scripted engine.
#include "toolcore_fixture.h"

namespace velk::testing {
namespace {

using ChainTools = ToolTest;

// The verdict is INTACT when intact and feature_enabled are both true. It is FEATURE_DISABLED when
// feature_enabled is false or missing, even with no intact. It is BROKEN when intact is false,
// even with feature_enabled given as 1. Missing fields print as None, 0 and False, and
// feature_enabled is printed as given. The "Broken at" and "Reason" lines are left out when
// broken_at is empty and reason is null.
TEST_F(ChainTools, ChainCheckVerdictsAndLines) {
  const struct {
    Object result;
    const char* reply;
  } cases[] = {
      {{{"intact", true}, {"feature_enabled", true}, {"tenant_id", "acme"}, {"total", 3}, {"partial", false}},
       "Chain Consistency Check (INTACT):\n  Tenant:           acme\n  Feature enabled:  True\n"
       "  Records checked:  3\n  Partial scan:     False"},
      {{{"intact", true}, {"feature_enabled", false}},
       "Chain Consistency Check (FEATURE_DISABLED):\n  Tenant:           None\n  Feature enabled:  False\n"
       "  Records checked:  0\n  Partial scan:     False"},
      {{}, "Chain Consistency Check (FEATURE_DISABLED):\n  Tenant:           None\n  Feature enabled:  None\n"
           "  Records checked:  0\n  Partial scan:     False"},
      {{{"intact", false}, {"feature_enabled", true}, {"tenant_id", "t"}, {"total", 9}, {"partial", true},
        {"broken_at", "e7"}, {"reason", "payload changed"}},
       "Chain Consistency Check (BROKEN):\n  Tenant:           t\n  Feature enabled:  True\n"
       "  Records checked:  9\n  Partial scan:     True\n  Broken at:        e7\n  Reason:           payload changed"},
      {{{"intact", false}, {"feature_enabled", 1}, {"broken_at", ""}, {"reason", Value()}},
       "Chain Consistency Check (BROKEN):\n  Tenant:           None\n  Feature enabled:  1\n"
       "  Records checked:  0\n  Partial scan:     False"},
  };
  for (const auto& c : cases) {
    store->answer("recall_consistency_check", c.result);
    EXPECT_EQ(text("recall_consistency_check", {}), c.reply);
  }
}

TEST_F(ChainTools, ChainCheckPassesTenantAndCap) {
  store->answer("recall_consistency_check", Object{});
  // An empty tenant_id becomes "acme", and max_records 2.9 is sent as 2. Both are passed
  // positionally.
  text("recall_consistency_check", {{"tenant_id", ""}, {"max_records", 2.9}});
  EXPECT_EQ(to_json(last_store_call().args), R"(["acme", 2])");
  text("recall_consistency_check", {});
  // A missing max_records is sent as null.
  EXPECT_EQ(to_json(last_store_call().args), R"(["acme", null])");
  EXPECT_EQ(to_json(collector->calls.back().meta), R"({"tenant": "acme"})");
  // A text max_records is refused without a record, so the count stays at 2.
  EXPECT_THROW(call("recall_consistency_check", {{"max_records", "5"}}), Error);
  EXPECT_EQ(collector->calls.size(), 2u);
}

// A call refused for a missing key is still recorded as failed under the default tenant, and the
// store is not called.
TEST_F(ChainTools, FailedAuthIsRecordedWithTheDefaultTenant) {
  env["VELK_API_KEY"] = "k";
  EXPECT_THROW(call("recall_consistency_check", {}), Error);
  EXPECT_FALSE(only_record().ok);
  EXPECT_EQ(to_json(only_record().meta), R"({"tenant": "acme"})");
  EXPECT_TRUE(store->calls.empty());
}

// The span start exceeds 64 bits and is printed in full. The Records line comes from "total" (2),
// not from the three listed records. Each row shows its timestamp (0 when missing), the event id
// cut to 8 characters, the mem_type in brackets, the actor and the comma-joined tags. Missing or
// null fields leave empty columns with their spacing kept.
TEST_F(ChainTools, CycleArchiveHeaderAndRecords) {
  store->answer("load_cycle",
                Object{{"found", true},
                       {"root_event_id", "root-1"},
                       {"tenant_id", "acme"},
                       {"total", 2},
                       {"span_start_packed", BigInt{"111552475889664000001"}},
                       {"span_end_packed", 7},
                       {"max_depth_used", 10},
                       {"cross_tenant_excluded", 1},
                       {"records", List{Object{{"event_id", "0123456789abcdef-long-id-of-36-chars!"},
                                               {"write_ts_packed", 5},
                                               {"mem_type", "long_term"},
                                               {"actor", "agent"},
                                               {"tags", List{"a", "b"}}},
                                        Object{{"event_id", "short"}, {"tags", Value()}}, Object{}}}});
  EXPECT_EQ(text("load_cycle", {{"root_event_id", "root-1"}}),
            "Cycle Archive: root-1\n"
            "  Tenant:            acme\n"
            "  Records:           2\n"
            "  Span (packed):     111552475889664000001 \u2192 7\n"
            "  Max depth used:    10\n"
            "  Cross-tenant excl: 1\n"
            "\n"
            "Records (ts-asc):\n"
            "  5  01234567  [long_term]  agent  a,b\n"
            "  0  short  []    \n"
            "  0    []    ");
  // root_event_id and a default max_depth of 10 are passed positionally, and max_depth is recorded
  // as meta.
  EXPECT_EQ(to_json(last_store_call().args), R"(["root-1", 10])");
  EXPECT_EQ(to_json(only_record().meta), R"({"max_depth": 10})");
}

TEST_F(ChainTools, NotFoundAndMalformedCycles) {
  // found false, missing or 0 gives the not-found line. That line names the requested root id, not
  // the "x" in the answer, and the call is still recorded as a success.
  for (const Value& found : {Value(false), Value(), Value(0)}) {
    Object result{{"root_event_id", "x"}};
    if (!found.is_null()) result.set("found", found);
    store->answer("load_cycle", result);
    store->answer("replay_cycle", result);
    EXPECT_EQ(text("load_cycle", {{"root_event_id", ""}}), "Cycle not found: ");
    EXPECT_EQ(text("replay_cycle", {{"root_event_id", "r"}, {"max_depth", 3}}), "Cycle Replay (NOT_FOUND): r");
  }
  EXPECT_TRUE(collector->calls.back().ok);
  EXPECT_EQ(to_json(collector->calls.back().meta), R"({"max_depth": 3})");
  // An answer with found but no root_event_id and an empty record list fails the call. One with
  // the root and no record list ends at the records header.
  store->answer("load_cycle", Object{{"found", true}, {"records", List{}}});
  EXPECT_THROW(call("load_cycle", {{"root_event_id", "r"}}), Error);
  EXPECT_FALSE(collector->calls.back().ok);
  store->answer("load_cycle", Object{{"found", true}, {"root_event_id", "r"}});
  EXPECT_TRUE(text("load_cycle", {{"root_event_id", "r"}}).ends_with("\n\nRecords (ts-asc):"));
  // A null max_depth is refused.
  EXPECT_THROW(call("load_cycle", {{"root_event_id", "r"}, {"max_depth", Value()}}), Error);
}

TEST_F(ChainTools, ReplayVerdictAndSubChecks) {
  // The verdict follows "intact". The missing dag_intact prints as None, and causal_order_valid 1
  // counts as valid. chain_intact prints in lower case, or N/A when missing. missing_parents shows
  // its length, 3, and a null orphan list shows 0. Each issue gets its own line.
  store->answer("replay_cycle", Object{{"found", true},
                                       {"intact", true},
                                       {"chain_intact", false},
                                       {"tenant_id", "acme"},
                                       {"total_records", 4},
                                       {"causal_order_valid", 1},
                                       {"missing_parents", List{"a", "b", "c"}},
                                       {"orphan_records", Value()},
                                       {"integrity_issues", List{"one", "two"}}});
  EXPECT_EQ(text("replay_cycle", {{"root_event_id", "r"}}),
            "Cycle Replay (INTACT):\n"
            "  Tenant:           acme\n"
            "  Total records:    4\n"
            "  DAG intact:       None\n"
            "  Causal order:     valid\n"
            "  Chain intact:     false\n"
            "  Missing parents:  3\n"
            "  Orphan records:   0\n"
            "  Issues:\n"
            "    - one\n"
            "    - two");
  // A found answer without intact is BROKEN, and an empty issue list leaves out the Issues block.
  store->answer("replay_cycle", Object{{"found", true}, {"dag_intact", false}, {"integrity_issues", List{}}});
  EXPECT_EQ(text("replay_cycle", {{"root_event_id", "r"}}),
            "Cycle Replay (BROKEN):\n  Tenant:           None\n  Total records:    0\n  DAG intact:       False\n"
            "  Causal order:     invalid\n  Chain intact:     N/A\n  Missing parents:  0\n  Orphan records:   0");
  // A missing_parents value that is a number, not a list, fails the call.
  store->answer("replay_cycle", Object{{"found", true}, {"chain_intact", true}, {"missing_parents", 5}});
  EXPECT_THROW(call("replay_cycle", {{"root_event_id", "r"}}), Error);
}

}  // namespace
}  // namespace velk::testing
