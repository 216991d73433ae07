// stats and introspect against a scripted engine: the exact JSON and report
// texts, defaults for missing fields, and what is recorded.
#include "toolcore_fixture.h"

namespace velk::testing {
namespace {

using StoreInfoTools = ToolTest;

TEST_F(StoreInfoTools, StatsWritesTheEngineMappingIndentedInItsOrder) {
  store->answer("stats", Object{{"z_writes", 3},
                                {"a_ratio", 0.5},
                                {"nested", Object{{"inner", true}, {"none", Value()}}},
                                {"empty_map", Object{}},
                                {"empty_list", List{}},
                                {"list", List{1, "caf\u00e9"}}});
  EXPECT_EQ(text("stats", {}),
            "{\n"
            "  \"z_writes\": 3,\n"
            "  \"a_ratio\": 0.5,\n"
            "  \"nested\": {\n"
            "    \"inner\": true,\n"
            "    \"none\": null\n"
            "  },\n"
            "  \"empty_map\": {},\n"
            "  \"empty_list\": [],\n"
            "  \"list\": [\n"
            "    1,\n"
            "    \"caf\\u00e9\"\n"
            "  ]\n"
            "}");
  EXPECT_TRUE(last_store_call().args.empty());
  EXPECT_TRUE(last_store_call().kwargs.empty());
  // Nothing tenant-related is recorded for stats, so its meta stays null.
  EXPECT_TRUE(only_record().meta.is_null());  // stats has no tenant
  EXPECT_TRUE(only_record().ok);
}

TEST_F(StoreInfoTools, StatsAcceptsPairsAndRefusesWhatIsNoMapping) {
  store->answer("stats", Object{});
  EXPECT_EQ(text("stats", {}), "{}");
  // A list of [key, value] pairs is accepted as a mapping and printed in pair order. A null answer
  // is refused and recorded as failed.
  store->answer("stats", List{List{"b", 1}, List{"a", 2}});
  EXPECT_EQ(text("stats", {}), "{\n  \"b\": 1,\n  \"a\": 2\n}");
  store->answer("stats", Value());
  EXPECT_THROW(call("stats", {}), Error);
  EXPECT_FALSE(collector->calls.back().ok);
}

// The API key is checked before the engine is touched, for both tools. The stats record keeps null
// meta, while introspect already carries the default tenant.
TEST_F(StoreInfoTools, AuthFailureComesBeforeTheStore) {
  env["VELK_API_KEY"] = "k";
  for (const char* tool : {"stats", "introspect"}) {
    try {
      call(tool, {{"api_key", "wrong"}});
      ADD_FAILURE() << tool;
    } catch (const Error& e) {
      EXPECT_EQ(e.message(),
                "Authentication failed: invalid or missing api_key. Set the correct VELK_API_KEY or pass "
                "api_key parameter.");
    }
  }
  EXPECT_TRUE(store->calls.empty());
  EXPECT_TRUE(collector->calls[0].meta.is_null());
  EXPECT_EQ(to_json(collector->calls[1].meta), R"({"tenant": "acme"})");
  EXPECT_FALSE(collector->calls[1].ok);
}

TEST_F(StoreInfoTools, IntrospectWithNoFieldsShowsTheHeadLines) {
  store->answer("introspect", Object{});
  // With an empty result only the head lines are printed. The tenant comes from the argument,
  // counts default to 0, and the average shows three decimals.
  EXPECT_EQ(text("introspect", {{"tenant_id", "t1"}}),
            "Memory Introspection\n" + std::string(50, '=') +
                "\n"
                "Tenant:             t1\n"
                "Total Records:      0\n"
                "Avg Importance:     0.000\n"
                "At-Risk Records:    0\n");
  // introspect passes the tenant positionally rather than as a keyword.
  EXPECT_EQ(to_json(last_store_call().args), R"(["t1"])");
  EXPECT_EQ(to_json(only_record().meta), R"({"tenant": "t1"})");
}

TEST_F(StoreInfoTools, IntrospectFullReport) {
  List tags;
  for (int i = 0; i < 12; ++i) tags.push_back(Object{{"tag", "t" + std::to_string(i)}, {"count", 12 - i}});
  tags[1] = Object{{"tag", std::string(25, 'x')}, {"count", 11}};
  tags[2] = Object{{"count", 10}};
  store->answer("introspect", Object{{"tenant_id", "other"},
                                     {"total_records", 42},
                                     {"avg_importance", 0.4567},
                                     {"at_risk_count", 5},
                                     {"skill_stats", Object{{"total_skills", 3}}},
                                     {"tag_frequency", tags},
                                     {"causal_stats", Object{{"records_with_causes", 7},
                                                             {"root_events", 35},
                                                             {"avg_causal_parents", 1.5}}}});
  // The Tenant line prefers the engine's tenant_id ("other") over the requested default. 0.4567
  // rounds to 0.457 and Pinned defaults to 0. Only the first 10 of 12 tags are shown, names padded
  // to a fixed width; the 25-character name overflows it and is followed by a single space. A
  // missing tag shows "?" and average parents show two decimals.
  EXPECT_EQ(text("introspect", {}),
            "Memory Introspection\n" + std::string(50, '=') +
                "\n"
                "Tenant:             other\n"
                "Total Records:      42\n"
                "Avg Importance:     0.457\n"
                "At-Risk Records:    5\n"
                "\n"
                "Skills:\n"
                "  Total:  3\n"
                "  Pinned: 0\n"
                "\n"
                "Top Tags:\n"
                "  t0                   12\n"
                "  " + std::string(25, 'x') + " 11\n"
                "  ?                    10\n"
                "  t3                   9\n"
                "  t4                   8\n"
                "  t5                   7\n"
                "  t6                   6\n"
                "  t7                   5\n"
                "  t8                   4\n"
                "  t9                   3\n"
                "\n"
                "Causal Structure:\n"
                "  Records with causes: 7\n"
                "  Root events:         35\n"
                "  Avg parents:         1.50");
  EXPECT_EQ(to_json(last_store_call().args), R"(["acme"])");
}

TEST_F(StoreInfoTools, IntrospectEmptyBlocksAreLeftOutAndNullsShowAsNone) {
  store->answer("introspect", Object{{"total_records", Value()},
                                     {"skill_stats", Object{}},
                                     {"tag_frequency", List{}},
                                     {"causal_stats", Object{}}});
  // Empty skill, tag and causal blocks are left out entirely. A null total_records prints as
  // "None", and the tenant falls back to the requested default.
  EXPECT_EQ(text("introspect", {}),
            "Memory Introspection\n" + std::string(50, '=') +
                "\nTenant:             acme\nTotal Records:      None\nAvg Importance:     0.000\n"
                "At-Risk Records:    0\n");
}

TEST_F(StoreInfoTools, IntrospectRefusesFieldsItCannotShow) {
  // Each answer has a field of a type the report cannot format: string importance, a non-object
  // skill_stats, a numeric tag, a null average, or a null result. Every one must fail and be
  // recorded as failed.
  const Value bad[] = {Object{{"avg_importance", "high"}},
                       Object{{"skill_stats", 5}},
                       Object{{"tag_frequency", List{Object{{"tag", 3}}}}},
                       Object{{"causal_stats", Object{{"avg_causal_parents", Value()}}}},
                       Value()};
  for (const Value& result : bad) {
    store->answer("introspect", result);
    EXPECT_THROW(call("introspect", {}), Error) << to_json(result);
  }
  for (const RecordedCall& r : collector->calls) EXPECT_FALSE(r.ok);
}

}  // namespace
}  // namespace velk::testing
