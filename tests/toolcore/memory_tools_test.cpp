// remember and recall: payload encoding, engine call forms, replies, meta.
#include "toolcore_fixture.h"

namespace velk::testing {
namespace {

using MemoryTools = ToolTest;

// --- remember -----------------------------------------------------------------

TEST_F(MemoryTools, RememberStoresContentAsJsonPayload) {
  const struct {
    // payload is the text expected in the engine's payload field. payload_tokens is the expected
    // meta count.
    std::string content, payload;
    int64_t payload_tokens;
  } cases[] = {
      {"hello", R"({"content": "hello"})", 5},
      {"", R"({"content": ""})", 3},
      {R"({"a":1})", R"({"a": 1})", 2},
      {"[1,2]", "[1, 2]", 1},
      {"42", "42", 0},
      {"null", "null", 1},
      {R"("quoted")", R"("quoted")", 2},
      {"caf\u00e9", R"({"content": "caf\u00e9"})", 6},
      {R"({"b": 1, "a": 2, "b": 3})", R"({"b": 3, "a": 2})", 4},
      {"{not json", R"({"content": "{not json"})", 6},
  };
  store->answer("write", "ev-1");
  for (const auto& c : cases) {
    SCOPED_TRACE(c.content);
    // Clearing each round lets only_record see just this case's call.
    collector->calls.clear();
    EXPECT_EQ(text("remember", {{"content", c.content}}), "Stored memory: ev-1");
    EXPECT_EQ(last_store_call().kwargs.find("payload")->as_str(), c.payload);
    EXPECT_EQ(to_json(only_record().meta),
              R"({"tenant": "acme", "payload_tokens": )" + std::to_string(c.payload_tokens) + "}");
  }
}

TEST_F(MemoryTools, RememberPassesDefaultsInOrder) {
  store->answer("write", "ev-1");
  text("remember", {{"content", "x"}});
  const StoreCall& w = last_store_call();
  EXPECT_EQ(w.op, "write");
  // write takes every value by name. The unset importance and idempotency_key go as null, and the
  // actor defaults to claude.
  EXPECT_TRUE(w.args.empty());
  EXPECT_EQ(to_json(w.kwargs),
            R"({"tenant_id": "acme", "scope": "workspace", "mem_type": "long_term", "payload": )"
            R"("{\"content\": \"x\"}", "tags": [], "caused_by": [], "importance_hint": null, )"
            R"("actor": "claude", "idempotency_key": null})");
}

TEST_F(MemoryTools, RememberPassesEverythingGiven) {
  store->answer("write", "ev-2");
  text("remember", {{"content", "x"}, {"tags", List{"a"}}, {"tenant_id", "t2"}, {"scope", "org"},
                    {"mem_type", "session"}, {"importance", 1}, {"caused_by", List{"p"}},
                    {"actor", "bot"}, {"idempotency_key", "k"}});
  EXPECT_EQ(to_json(last_store_call().kwargs),
            R"({"tenant_id": "t2", "scope": "org", "mem_type": "session", "payload": )"
            R"("{\"content\": \"x\"}", "tags": ["a"], "caused_by": ["p"], "importance_hint": 1.0, )"
            R"("actor": "bot", "idempotency_key": "k"})");
  // The {"content": "x"} payload is 16 characters, giving 4 tokens, and the meta follows the given
  // tenant t2.
  EXPECT_EQ(to_json(only_record().meta), R"({"tenant": "t2", "payload_tokens": 4})");
}

TEST_F(MemoryTools, RememberRepliesJsonOnlyForTheExactWord) {
  store->answer("write", "ev-3");
  EXPECT_EQ(text("remember", {{"content", "x"}, {"output_format", "json"}}), R"({"event_id": "ev-3"})");
  // Only the exact lowercase word json selects JSON, so JSON in capitals gives the text reply.
  EXPECT_EQ(text("remember", {{"content", "x"}, {"output_format", "JSON"}}), "Stored memory: ev-3");
}

TEST_F(MemoryTools, RememberWithWrongTypeIsRefusedBeforeTheFrame) {
  // importance as text, a null content and tags as a single string are all refused before any
  // record or engine call.
  EXPECT_THROW(call("remember", {{"content", "x"}, {"importance", "0.5"}}), Error);
  EXPECT_THROW(call("remember", {{"content", Value()}}), Error);
  EXPECT_THROW(call("remember", {{"content", "x"}, {"tags", "a"}}), Error);
  EXPECT_TRUE(collector->calls.empty());
  EXPECT_TRUE(store->calls.empty());
}

TEST_F(MemoryTools, RememberRefusedByTheKeyRecordsNoPayloadTokens) {
  env["VELK_API_KEY"] = "k";
  // The empty tenant_id resolves to acme before the key check refuses the call.
  EXPECT_THROW(call("remember", {{"content", "hello"}, {"tenant_id", ""}}), Error);
  EXPECT_TRUE(store->calls.empty());
  const RecordedCall& r = only_record();
  EXPECT_FALSE(r.ok);
  EXPECT_EQ(r.tool, "remember");
  // The refusal comes before the payload is counted, so payload_tokens is 0.
  EXPECT_EQ(to_json(r.meta), R"({"tenant": "acme", "payload_tokens": 0})");
}

// --- recall -------------------------------------------------------------------

Value record(Object fields) { return Value(std::move(fields)); }

TEST_F(MemoryTools, RecallTextMatchesTheReferenceLayout) {
  store->answer("recall",
                List{record({{"event_id", "0b6f2c9e-5a41-4c3e-9d2a-7f1e8b3c4d5a"},
                             {"payload", R"({"summary": "decision", "content": "payload"})"},
                             {"tags", List{"decision", "testing"}},
                             {"score", 0.87},
                             {"pinned", true},
                             {"score_breakdown", Object{{"similarity", 0.91}, {"recency", 0.62},
                                                        {"causal_proximity", 0.0}, {"importance", 0.9},
                                                        {"tag_overlap", 0.5}}}}),
                     record({{"event_id", "5c1d7a3b-2e8f-4a6b-b9c0-1d2e3f4a5b6c"},
                             {"payload", R"({"content": "resume"})"},
                             {"tags", List{}},
                             {"score", 0.41}})});
  // Scores print with two decimals, and pinned records get [PINNED]. Tags print in single-quoted
  // list form, and the why line appears only for a record with a score_breakdown.
  EXPECT_EQ(text("recall", {{"query", "q"}}),
            "1. [0.87] [PINNED] {\"summary\": \"decision\", \"content\": \"payload\"}\n"
            "   id=0b6f2c9e-5a41-4c3e-9d2a-7f1e8b3c4d5a tags=['decision', 'testing']\n"
            "   why: sim 0.91 \u00b7 rec 0.62 \u00b7 causal 0.00 \u00b7 imp 0.90 \u00b7 tag 0.50\n"
            "2. [0.41] {\"content\": \"resume\"}\n"
            "   id=5c1d7a3b-2e8f-4a6b-b9c0-1d2e3f4a5b6c tags=[]");
  // tokens is summed per record: the 45-character payload gives 11 and the 21-character one gives
  // 5, so 16 in all.
  EXPECT_EQ(to_json(only_record().meta),
            R"({"tenant": "acme", "result_count": 2, "tokens": 16, "top_score": 0.87})");
}

TEST_F(MemoryTools, RecallTextFallbacksForMissingKeys) {
  // The first record is empty. The second has a tag containing an apostrophe and a partial
  // breakdown. The third has an empty breakdown.
  store->answer("recall", List{record({}),
                               record({{"event_id", "e"},
                                       {"payload", "p"},
                                       {"score", 0.125},
                                       {"tags", List{"it's"}},
                                       {"score_breakdown", Object{{"similarity", 0.8}}}}),
                               record({{"event_id", "f"}, {"score_breakdown", Object{}}, {"score", 2.675}})});
  // A tag containing ' is printed in double quotes. 0.125 prints as 0.12 and 2.675 as 2.67.
  // Missing breakdown parts show 0.00, and an empty breakdown gets no why line.
  EXPECT_EQ(text("recall", {{"query", "q"}}),
            "1. [0.00] {}\n   id=? tags=[]\n"
            "2. [0.12] p\n   id=e tags=[\"it's\"]\n"
            "   why: sim 0.80 \u00b7 rec 0.00 \u00b7 causal 0.00 \u00b7 imp 0.00 \u00b7 tag 0.00\n"
            "3. [2.67] {}\n   id=f tags=[]");
}

TEST_F(MemoryTools, RecallMetaCountsTokensAndTheFirstTopScore) {
  store->answer("recall", List{record({{"payload", "abc"}, {"score", 0.3}}),
                               record({{"payload", "abcdefg"}, {"score", 0.7}}),
                               record({{"payload", std::string(20, 'x')}, {"score", 0.7}})});
  text("recall", {{"query", "q"}});
  // Each payload is floored on its own (3→0, 7→1, 20→5), so the total is 6, not 30/4 = 7.
  // top_score is the highest score, 0.7.
  EXPECT_EQ(to_json(only_record().meta), R"({"tenant": "acme", "result_count": 3, "tokens": 6, "top_score": 0.7})");

  collector->calls.clear();
  // With scores -0.2 and 0.0 the top score is 0.0, and records with no payload add no tokens.
  store->answer("recall", List{record({{"score", -0.2}}), record({{"score", 0.0}})});
  text("recall", {{"query", "q"}});
  EXPECT_EQ(to_json(only_record().meta), R"({"tenant": "acme", "result_count": 2, "tokens": 0, "top_score": 0.0})");
}

TEST_F(MemoryTools, RecallWithNothingFound) {
  // An empty list and a null reply must behave the same.
  for (const Value& answer : {Value(List{}), Value()}) {
    store->answer("recall", answer);
    collector->calls.clear();
    EXPECT_EQ(text("recall", {{"query", "q"}}), "No matching memories found.");
    EXPECT_EQ(to_json(only_record().meta), R"({"tenant": "acme", "result_count": 0})");
    collector->calls.clear();
    std::string json = text("recall", {{"query", "q"}, {"output_format", "json"}});
    EXPECT_EQ(json, R"({"records": []})");
    // 15 bytes pins the exact compact form of the empty records object.
    EXPECT_EQ(json.size(), 15u);
    EXPECT_EQ(to_json(only_record().meta), R"({"tenant": "acme", "result_count": 0})");
  }
}

TEST_F(MemoryTools, RecallJsonElements) {
  // pinned is given as 1 and actor is an extra field. The other two records have a numeric-text
  // payload, a non-JSON payload and an explicit null event_id.
  store->answer("recall",
                List{record({{"event_id", "a"},
                             {"payload", R"({"k": "v", "n": [1, 2]})"},
                             {"tags", List{"t"}},
                             {"caused_by", List{"p"}},
                             {"importance", 0.5},
                             {"score", 0.9},
                             {"score_breakdown", Object{{"similarity", 0.8}}},
                             {"pinned", 1},
                             {"ts", 1700000000000},
                             {"actor", "ignored"}}),
                     record({{"payload", "123"}}), record({{"payload", "not json"}, {"event_id", Value()}})});
  // pinned 1 becomes true and actor is dropped. The payload "123" parses to the number 123, and
  // the non-JSON payload is wrapped as {"raw": ...}.
  EXPECT_EQ(text("recall", {{"query", "q"}, {"output_format", "json"}}),
            R"({"records": [)"
            R"({"event_id": "a", "tags": ["t"], "payload": {"k": "v", "n": [1, 2]}, "caused_by": ["p"], )"
            R"("importance": 0.5, "score": 0.9, "score_breakdown": {"similarity": 0.8}, "pinned": true, )"
            R"("ts": 1700000000000}, )"
            R"({"event_id": null, "tags": [], "payload": 123, "caused_by": [], "importance": 0.0, )"
            R"("score": 0.0, "score_breakdown": {}, "pinned": false, "ts": 0}, )"
            R"({"event_id": null, "tags": [], "payload": {"raw": "not json"}, "caused_by": [], )"
            R"("importance": 0.0, "score": 0.0, "score_breakdown": {}, "pinned": false, "ts": 0}]})");
  // The JSON reply's meta has only tenant and result_count, without tokens or top_score.
  EXPECT_EQ(to_json(only_record().meta), R"({"tenant": "acme", "result_count": 3})");
}

TEST_F(MemoryTools, RecallCallFormAndArgumentConversions) {
  // top_k 10.9 is cut to 10 and the empty tenant becomes acme. Unset tag_filter and as_of_ms go as
  // null.
  text("recall", {{"query", "q"}, {"top_k", 10.9}, {"tenant_id", ""}});
  EXPECT_EQ(to_json(last_store_call().kwargs),
            R"({"query": "q", "tenant_id": "acme", "budget_tokens": 4000, "top_k": 10, "tag_filter": null, )"
            R"("as_of_ms": null})");
  // as_of_ms 1.5e12 reaches the engine as an integer, budget_tokens true becomes 1, and top_k
  // falls back to 20.
  text("recall", {{"query", "q"}, {"tag_filter", List{"x"}}, {"as_of_ms", 1.5e12}, {"budget_tokens", true}});
  EXPECT_EQ(to_json(last_store_call().kwargs),
            R"({"query": "q", "tenant_id": "acme", "budget_tokens": 1, "top_k": 20, "tag_filter": ["x"], )"
            R"("as_of_ms": 1500000000000})");

  collector->calls.clear();
  // A null top_k and a budget_tokens given as text are refused, and nothing is recorded.
  EXPECT_THROW(call("recall", {{"query", "q"}, {"top_k", Value()}}), Error);
  EXPECT_THROW(call("recall", {{"query", "q"}, {"budget_tokens", "10"}}), Error);
  EXPECT_TRUE(collector->calls.empty());
}

TEST_F(MemoryTools, ArgumentsMayBeGivenByPosition) {
  store->answer("write", "ev");
  // The positional order for remember is content, tags, tenant_id, scope, mem_type, importance,
  // caused_by, actor, idempotency_key and output_format, so the final json selects the JSON reply.
  EXPECT_EQ(text("remember", {}, List{"c", List{"t"}, "ten", "user", "session", 0.5, List{}, "me", "k", "json"}),
            R"({"event_id": "ev"})");
  EXPECT_EQ(to_json(last_store_call().kwargs),
            R"({"tenant_id": "ten", "scope": "user", "mem_type": "session", "payload": "{\"content\": \"c\"}", )"
            R"("tags": ["t"], "caused_by": [], "importance_hint": 0.5, "actor": "me", "idempotency_key": "k"})");
  // For recall the list fills query, tenant_id, budget_tokens, top_k, tag_filter and
  // output_format, then a null seventh slot, then as_of_ms 12.
  text("recall", {}, List{"q", "ten", 100, 5, List{"t"}, "json", Value(), 12});
  EXPECT_EQ(to_json(last_store_call().kwargs),
            R"({"query": "q", "tenant_id": "ten", "budget_tokens": 100, "top_k": 5, "tag_filter": ["t"], "as_of_ms": 12})");
}

TEST_F(MemoryTools, RecallEngineErrorIsRecordedAndPassedOn) {
  // The engine's error is expected to come back with its own name, not wrapped.
  store->fail("recall", Error("RateLimitedError", "too many"));
  try {
    call("recall", {{"query", "q"}, {"tenant_id", "other"}});
    ADD_FAILURE();
  } catch (const Error& e) {
    EXPECT_EQ(e.name(), "RateLimitedError");
  }
  const RecordedCall& r = only_record();
  EXPECT_FALSE(r.ok);
  // The failed recall records only its tenant, here the given other.
  EXPECT_EQ(to_json(r.meta), R"({"tenant": "other"})");
}

}  // namespace
}  // namespace velk::testing
