// search, list_recent and the resume tool.
#include "toolcore_fixture.h"

namespace velk::testing {
namespace {

using ListingTools = ToolTest;

// Wraps a field map as a record Value, so rows can be written inline in store answers.
Value rec(Object fields) { return Value(std::move(fields)); }

// --- search ---------------------------------------------------------------------

TEST_F(ListingTools, SearchEmptyReplies) {
  // With no scripted answer the reply names the tenant, and the query defaults to scope null and
  // limit 20.
  EXPECT_EQ(text("search", {}), "No memories found for tenant=acme");
  EXPECT_EQ(to_json(last_store_call().kwargs), R"({"tenant_id": "acme", "scope": null, "limit": 20})");
  // The scope appears in the empty reply only when it is given.
  EXPECT_EQ(text("search", {{"scope", "org"}, {"tenant_id", "t"}}), "No memories found for tenant=t scope=org");
  // An empty scope is left out of the reply text but is still passed as "". limit 7.9 is cut to 7.
  EXPECT_EQ(text("search", {{"scope", ""}, {"limit", 7.9}}), "No memories found for tenant=acme");
  EXPECT_EQ(to_json(last_store_call().kwargs), R"({"tenant_id": "acme", "scope": "", "limit": 7})");
  for (const RecordedCall& r : collector->calls) EXPECT_TRUE(r.ok);
}

TEST_F(ListingTools, SearchLinesKeepEngineOrderAndCutPayloads) {
  // The second row is empty, so it exercises every fallback in the line format.
  store->answer("query", List{rec({{"event_id", "e1"}, {"tags", List{"a", "b"}}, {"ts", 17},
                                   {"payload", std::string(250, 'p')}}),
                              rec({})});
  // Tags join with a bare comma, and the 250-character payload is cut to its first 200. The empty
  // row prints ? for its id, [] for tags, ts=0 and {} for its payload.
  EXPECT_EQ(text("search", {}), "Found 2 memories:\n- e1 [a,b] ts=17: " + std::string(200, 'p') +
                                    "\n- ? [] ts=0: {}");
  EXPECT_EQ(to_json(only_record().meta), R"({"tenant": "acme"})");
}

TEST_F(ListingTools, SearchCutsPayloadsByCharacters) {
  // Each é is two bytes in UTF-8, so 201 of them make 402 bytes. The cut must count characters,
  // leaving 200 é (400 bytes) rather than cutting mid-character.
  std::string payload;
  for (int i = 0; i < 201; ++i) payload += "\u00e9";
  store->answer("query", List{rec({{"event_id", "e"}, {"payload", payload}})});
  std::string expected;
  for (int i = 0; i < 200; ++i) expected += "\u00e9";
  EXPECT_EQ(text("search", {}), "Found 1 memories:\n- e [] ts=0: " + expected);
}

// --- list_recent ------------------------------------------------------------------

TEST_F(ListingTools, ListRecentWithoutTagsAsksForLimit) {
  // A null tags value and an empty list both mean no filter. The engine is asked for exactly the
  // default limit of 10.
  for (const Value& tags : {Value(), Value(List{})}) {
    store->answer("query", List{rec({{"event_id", "e1"}, {"tags", List{"x"}}, {"payload", "p"}})});
    EXPECT_EQ(text("list_recent", {{"tags", tags}}), "Last 1 memories:\n- e1 [x]: p");
    EXPECT_EQ(to_json(last_store_call().kwargs), R"({"tenant_id": "acme", "limit": 10})");
  }
  // A null engine reply gives the same text as an empty list.
  store->answer("query", Value());
  EXPECT_EQ(text("list_recent", {}), "No memories yet.");
}

TEST_F(ListingTools, ListRecentTagFilterKeepsTheFirstMatches) {
  List rows;
  // The tags differ only by case in places: "X" must not match "x". The untagged row below has no
  // tags field at all.
  const char* tags[] = {"x", "y", "x", "X", "x", "x", "x"};
  for (int i = 0; i < 7; ++i) rows.push_back(rec({{"event_id", "e" + std::to_string(i)}, {"tags", List{tags[i]}}}));
  rows.push_back(rec({{"event_id", "untagged"}}));
  store->answer("query", rows);
  // With limit 3 the engine is asked for 12 rows. Of the five x rows, only the first three in
  // engine order (e0, e2, e4) are kept.
  EXPECT_EQ(text("list_recent", {{"tags", List{"x"}}, {"limit", 3}}),
            "Last 3 memories:\n- e0 [x]: {}\n- e2 [x]: {}\n- e4 [x]: {}");
  EXPECT_EQ(to_json(last_store_call().kwargs), R"({"tenant_id": "acme", "limit": 12})");

  // Neither Y nor z matches any row, since y differs by case, so the filtered result is empty.
  EXPECT_EQ(text("list_recent", {{"tags", List{"Y", "z"}}}), "No memories yet.");
  // The JSON form gives each record the same fixed key order. An absent actor shows as an empty
  // step.
  EXPECT_EQ(text("list_recent", {{"tags", List{"y"}}, {"output_format", "json"}}),
            R"({"records": [{"event_id": "e1", "tags": ["y"], "payload": {}, "caused_by": [], )"
            R"("importance": 0.0, "ts": 0, "step": ""}]})");
}

TEST_F(ListingTools, ListRecentJsonElements) {
  // The first row's payload is JSON text, and its actor and score fields test what the JSON
  // element keeps. The second row's payload is not JSON.
  store->answer("query", List{rec({{"event_id", "a"}, {"tags", List{"t"}}, {"payload", "[1, 2]"},
                                   {"caused_by", List{"p"}}, {"importance", 0.7}, {"ts", 5},
                                   {"actor", "bot"}, {"score", 0.9}}),
                              rec({{"payload", "plain"}})});
  // The JSON payload is parsed into an array and actor becomes step, while score is dropped. The
  // plain payload is wrapped as {"raw": ...}, and a missing event_id is null.
  EXPECT_EQ(text("list_recent", {{"output_format", "json"}}),
            R"({"records": [{"event_id": "a", "tags": ["t"], "payload": [1, 2], "caused_by": ["p"], )"
            R"("importance": 0.7, "ts": 5, "step": "bot"}, )"
            R"({"event_id": null, "tags": [], "payload": {"raw": "plain"}, "caused_by": [], )"
            R"("importance": 0.0, "ts": 0, "step": ""}]})");
  store->answer("query", List{});
  EXPECT_EQ(text("list_recent", {{"output_format", "json"}}), R"({"records": []})");
}

TEST_F(ListingTools, ListRecentRefusesTextForLimit) {
  // A numeric limit given as text, and tags given as a single string, throw Error before any
  // record is made.
  EXPECT_THROW(call("list_recent", {{"limit", "7"}}), Error);
  EXPECT_THROW(call("list_recent", {{"tags", "x"}}), Error);
  EXPECT_TRUE(collector->calls.empty());
}

// --- resume -----------------------------------------------------------------------

TEST_F(ListingTools, ResumeOnAnEmptyStore) {
  // max_items 3 makes the engine query ask for 30 rows, and an empty store gets the fixed brief
  // text.
  EXPECT_EQ(text("resume", {{"max_items", 3}}), "No memories yet \u2014 nothing to resume.");
  EXPECT_EQ(to_json(last_store_call().kwargs), R"({"tenant_id": "acme", "limit": 30})");
  EXPECT_EQ(to_json(only_record().meta), R"({"tenant": "acme", "result_count": 0})");
  std::string json = text("resume", {{"output_format", "json"}});
  EXPECT_EQ(json, R"({"brief": ""})");
  // The size check pins the exact bytes, so the JSON must have no spacing beyond what is shown.
  EXPECT_EQ(json.size(), 13u);
}

TEST_F(ListingTools, ResumeBuildsTheBriefForTheTenant) {
  // The second row is a bare string, not a mapping, so the brief skips it while the raw row count
  // still includes it.
  store->answer("query", List{rec({{"event_id", "e1"}, {"payload", R"({"summary": "ship it"})"}}),
                              Value("not a mapping")});
  // An empty tenant_id falls back to acme. Without max_items the query limit is 80.
  std::string brief = text("resume", {{"tenant_id", ""}});
  // rfind(..., 0) == 0 checks the brief starts with this prefix. The summary field is used as the
  // thread line, the age is unknown (?), and the tags are empty.
  EXPECT_EQ(brief.rfind("\U0001F9E0 VELK resume brief (tenant: acme, 1 thread(s))\n\nOPEN THREADS (newest first):\n"
                        "1. [? ago] ship it\n   id=e1 tags=\n",
                        0),
            0u)
      << brief;
  // result_count counts both engine rows (2), though the brief lists one thread.
  EXPECT_EQ(to_json(only_record().meta), R"({"tenant": "acme", "result_count": 2})");
  EXPECT_EQ(to_json(last_store_call().kwargs), R"({"tenant_id": "acme", "limit": 80})");

  std::string json = text("resume", {{"output_format", "json"}});
  // The JSON form wraps exactly the same brief string under the key brief.
  EXPECT_EQ(json, to_json(Object{{"brief", brief}}));
}

TEST_F(ListingTools, ResumePassesMaxItemsToTheBrief) {
  List rows;
  // The rows have ts 10 down to 6, so e0 is the newest and e3 and e4 the oldest.
  for (int i = 0; i < 5; ++i) rows.push_back(rec({{"event_id", "e" + std::to_string(i)}, {"ts", 10 - i}}));
  store->answer("query", rows);
  // max_items 3.7 is cut to 3, which caps the brief at three threads and sets the query limit to
  // 30.
  std::string brief = text("resume", {{"max_items", 3.7}, {"tenant_id", "t"}});
  EXPECT_EQ(brief.rfind("\U0001F9E0 VELK resume brief (tenant: t, 3 thread(s))\n", 0), 0u) << brief;
  // e3 is the fourth newest, so it must be left out of a three-thread brief.
  EXPECT_EQ(brief.find("id=e3 "), std::string::npos) << brief;
  EXPECT_EQ(to_json(last_store_call().kwargs), R"({"tenant_id": "t", "limit": 30})");
  EXPECT_EQ(to_json(only_record().meta), R"({"tenant": "t", "result_count": 5})");
}

TEST_F(ListingTools, ResumeQueryFailureRecordsTenantAlone) {
  // Makes the engine query raise a named error instead of answering.
  store->fail("query", Error("OSError", "disk"));
  EXPECT_THROW(call("resume", {}), Error);
  EXPECT_FALSE(only_record().ok);
  // A failed query records only the tenant, with no result_count.
  EXPECT_EQ(to_json(only_record().meta), R"({"tenant": "acme"})");
}

}  // namespace
}  // namespace velk::testing
