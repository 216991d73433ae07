// save_skill, recall_skill and list_skills against a scripted engine: the
// stored shape, the engine calls, the exact texts and what is recorded.
#include "engine/engine_errors.h"
#include "toolcore_fixture.h"

namespace velk::testing {
namespace {

using SkillTools = ToolTest;

Value skill_record(Object skill, Object extra = {}) {
  Object r{{"payload", to_json(Object{{"skill", std::move(skill)}})}};
  for (const auto& [k, v] : extra) r.set(k, v);
  return r;
}

// Saving sends every field as a keyword argument in a fixed order and no positional ones. The
// idempotency key is "skill:" plus the name, so saving the same name again maps to the same engine
// event. The tags start with "skill". Tenant, scope, mem_type, importance 0.9 and actor are the
// defaults this call falls back to.
TEST_F(SkillTools, SaveSkillPassesTheRecordInOrder) {
  store->answer("write", "e-1");
  EXPECT_EQ(text("save_skill", {{"name", "n"}, {"description", "d"}}), "Saved skill 'n': e-1");
  EXPECT_EQ(to_json(last_store_call().kwargs),
            R"({"tenant_id": "acme", "scope": "workspace", "mem_type": "artifact", )"
            R"("payload": "{\"skill\": {\"name\": \"n\", \"description\": \"d\"}}", "tags": ["skill"], )"
            R"("caused_by": [], "importance_hint": 0.9, "actor": "claude", "idempotency_key": "skill:n"})");
  EXPECT_TRUE(last_store_call().args.empty());
  // 44 characters of payload: 11 tokens.
  EXPECT_EQ(to_json(only_record().meta), R"({"tenant": "acme", "payload_tokens": 11})");
}

// The payload always orders keys as name, description, pattern, language, examples, source,
// whatever order the arguments came in (case 4). Empty strings for pattern, language and source
// are kept. An empty examples list is dropped (case 2).
TEST_F(SkillTools, SaveSkillOptionalMembers) {
  struct Case {
    Object args;
    std::string skill_json;
  } cases[] = {
      {{{"pattern", ""}, {"language", ""}}, R"({"name": "n", "description": "d", "pattern": "", "language": ""})"},
      {{{"examples", List{}}, {"source", "a.py"}}, R"({"name": "n", "description": "d", "source": "a.py"})"},
      {{{"examples", List{"e1"}}}, R"({"name": "n", "description": "d", "examples": ["e1"]})"},
      {{{"source", ""}, {"examples", List{"x", "y"}}, {"language", "go"}, {"pattern", "p\u00e9"}},
       R"({"name": "n", "description": "d", "pattern": "p\u00e9", "language": "go", "examples": ["x", "y"], "source": ""})"},
  };
  for (const Case& c : cases) {
    Object kwargs{{"name", "n"}, {"description", "d"}};
    // Each case's optional members are laid over the required name and description, so one call
    // checks one combination.
    for (const auto& [k, v] : c.args) kwargs.set(k, v);
    call("save_skill", kwargs);
    // The payload reaches the engine as a JSON string, so it is parsed back before only its
    // "skill" object is compared.
    Value payload = parse_json(last_store_call().kwargs.find("payload")->as_str());
    EXPECT_EQ(to_json(*payload.get("skill")), c.skill_json);
  }
}

// "skill" always comes first and duplicates are dropped in first-seen order: ["a", "skill", "a"]
// becomes ["skill", "a"]. An empty tenant_id falls back to acme. Importance 1.5 passes through
// unclamped. An empty name still yields the key "skill:".
TEST_F(SkillTools, SaveSkillTagsTenantImportanceAndName) {
  call("save_skill", {{"name", ""}, {"description", "d"}, {"tags", List{"a", "skill", "a"}}, {"tenant_id", ""},
                      {"importance", 1.5}, {"caused_by", List{"p1"}}});
  const Object& kw = last_store_call().kwargs;
  EXPECT_EQ(to_json(*kw.find("tags")), R"(["skill", "a"])");
  EXPECT_EQ(kw.find("tenant_id")->as_str(), "acme");
  EXPECT_EQ(to_json(*kw.find("importance_hint")), "1.5");
  EXPECT_EQ(to_json(*kw.find("caused_by")), R"(["p1"])");
  EXPECT_EQ(kw.find("idempotency_key")->as_str(), "skill:");
  call("save_skill", {{"name", "n"}, {"description", "d"}, {"importance", 1}, {"tenant_id", "t2"}});
  // An integer importance is sent as a float, so 1 serialises as 1.0.
  EXPECT_EQ(to_json(*last_store_call().kwargs.find("importance_hint")), "1.0");
  // Only the tenant prefix of the recorded meta is compared; it follows the tenant_id argument
  // rather than the default.
  EXPECT_EQ(to_json(collector->calls.back().meta).substr(0, 16), R"({"tenant": "t2",)");
}

// With VELK_API_KEY set and a different api_key passed, the call fails before any engine write. It
// is still recorded as a failure, with payload_tokens 0.
TEST_F(SkillTools, SaveSkillFailuresRecordNoTokens) {
  env["VELK_API_KEY"] = "k";
  EXPECT_THROW(call("save_skill", {{"name", "n"}, {"description", "d"}, {"api_key", "x"}}), Error);
  EXPECT_TRUE(store->calls.empty());
  EXPECT_FALSE(only_record().ok);
  EXPECT_EQ(to_json(only_record().meta), R"({"tenant": "acme", "payload_tokens": 0})");
}

// The engine's conflict keeps its error name but is rewrapped. The engine message sits in
// parentheses inside a text that tells the caller how to go on. Nothing is counted as written, so
// payload_tokens stays 0.
TEST_F(SkillTools, SaveSkillUnderAUsedNameWithOtherContentIsAConflict) {
  store->fail("write", Error(engine_error::kIdempotencyConflict,
                             "idempotency key 'skill:n' was already used for event e-1 with a different payload"));
  try {
    call("save_skill", {{"name", "n"}, {"description", "new"}});
    ADD_FAILURE() << "no conflict";
  } catch (const Error& e) {
    EXPECT_EQ(e.name(), "IdempotencyConflictError");
    EXPECT_EQ(e.message(),
              "Skill 'n' already exists with different content (idempotency key 'skill:n' was already used for "
              "event e-1 with a different payload). Choose a new name, or save the new version under a new name "
              "and supersede the old skill with supersede(old_event_id, new_event_id).");
  }
  EXPECT_EQ(to_json(only_record().meta), R"({"tenant": "acme", "payload_tokens": 0})");
}

TEST_F(SkillTools, RecallSkillWithoutResults) {
  // A null answer and an empty list must render identically. output_format matches only the exact
  // lowercase "json"; "JSON" falls back to text.
  for (const Value& answer : {Value(), Value(List{})}) {
    store->answer("recall_skills", answer);
    EXPECT_EQ(text("recall_skill", {{"query", "q"}}), "No matching skills found.");
    EXPECT_EQ(text("recall_skill", {{"query", "q"}, {"output_format", "json"}}), R"({"records": []})");
    EXPECT_EQ(text("recall_skill", {{"query", "q"}, {"output_format", "JSON"}}), "No matching skills found.");
  }
  // The default budget_tokens is 2000. With no results, the meta carries only result_count, with
  // no tokens or top_score.
  EXPECT_EQ(to_json(last_store_call().kwargs), R"({"query": "q", "tenant_id": "acme", "budget_tokens": 2000})");
  EXPECT_EQ(to_json(collector->calls.back().meta), R"({"tenant": "acme", "result_count": 0})");
}

TEST_F(SkillTools, RecallSkillTextRendering) {
  List examples{"e1", "e2", "e3", "e4", "e5"};
  store->answer(
      "recall_skills",
      List{skill_record({{"name", "deploy"}, {"description", "ship it"}, {"pattern", std::string(250, 'p')},
                         {"language", "sh"}, {"examples", examples}},
                        {{"score", 0.876}, {"event_id", "s1"}}),
           skill_record({{"language", "go"}, {"pattern", ""}}, {{"event_id", "s2"}}),
           skill_record({{"name", "x"}, {"pattern", "p"}}, {{"score", 0.9}, {"event_id", "s3"}}),
           Object{{"payload", "{\"content\": \"hello\"}"}, {"pinned", true}, {"score", 0.5}},
           Object{{"payload", "not json"}, {"score", 0.9}, {"event_id", "r"}}});
  // Scores print with two decimals (0.876 → 0.88) and a missing score prints as 0.00. A missing
  // name shows as "unnamed". The description line is printed even when empty. Patterns are cut to
  // 200 of 250 characters. "(sh)" appears only when a language is set, and an empty pattern drops
  // the line. Only the first 3 of 5 examples are joined with "; ". Payloads without a skill
  // object, whether JSON or not, are shown as raw text, with [PINNED] when pinned. A missing
  // event_id prints "id=?".
  EXPECT_EQ(text("recall_skill", {{"query", "deploy"}, {"budget_tokens", 10.7}}),
            "1. [0.88] deploy\n"
            "   ship it\n"
            "   Pattern (sh): " + std::string(200, 'p') + "\n"
            "   Examples: e1; e2; e3\n"
            "   id=s1\n"
            "2. [0.00] unnamed\n"
            "   \n"
            "   id=s2\n"
            "3. [0.90] x\n"
            "   \n"
            "   Pattern: p\n"
            "   id=s3\n"
            "4. [0.50] [PINNED] {\"content\": \"hello\"}\n"
            "   id=?\n"
            "5. [0.90] not json\n"
            "   id=r");
  // A fractional budget_tokens is truncated, 10.7 → 10, not rounded.
  EXPECT_EQ(last_store_call().kwargs.find("budget_tokens")->as_int(), 10);
  const Value& meta = collector->calls.back().meta;
  EXPECT_EQ(meta.get("result_count")->as_int(), 5);
  // top_score is the highest score over all five records: 0.9, shared by s3 and r.
  EXPECT_EQ(to_json(*meta.get("top_score")), "0.9");
}

// Payload lengths 3, 7 and 8 give tokens 3, which matches summing each record's length divided by
// 4 rounded down: 0 + 1 + 2. top_score is 0.0 because the record without a score counts as 0,
// above both negative scores.
TEST_F(SkillTools, RecallSkillTokensAndTopScore) {
  store->answer("recall_skills", List{Object{{"payload", "abc"}, {"score", -0.2}},
                                      Object{{"payload", "abcdefg"}, {"score", -0.1}},
                                      Object{{"payload", "abcdefgh"}}});
  call("recall_skill", {{"query", "q"}});
  EXPECT_EQ(to_json(collector->calls.back().meta),
            R"({"tenant": "acme", "result_count": 3, "tokens": 3, "top_score": 0.0})");
}

// JSON output normalises every record to the same keys in a fixed order. It fills the defaults
// (empty tags and caused_by, importance and score 0.0, empty score_breakdown, pinned false, ts 0,
// null event_id). A pinned value of 1 becomes true. A payload that is not JSON is wrapped as
// {"raw": ...}.
TEST_F(SkillTools, RecallSkillJson) {
  store->answer("recall_skills", List{skill_record({{"name", "n"}}, {{"event_id", "s"}, {"score", 0.5},
                                                                     {"pinned", 1}, {"ts", 9}}),
                                      Object{{"payload", "raw text"}}});
  EXPECT_EQ(text("recall_skill", {{"query", "q"}, {"output_format", "json"}}),
            R"({"records": [{"event_id": "s", "tags": [], "payload": {"skill": {"name": "n"}}, "caused_by": [], )"
            R"("importance": 0.0, "score": 0.5, "score_breakdown": {}, "pinned": true, "ts": 9}, )"
            R"({"event_id": null, "tags": [], "payload": {"raw": "raw text"}, "caused_by": [], "importance": 0.0, )"
            R"("score": 0.0, "score_breakdown": {}, "pinned": false, "ts": 0}]})");
  // In JSON format the meta records only result_count, even though a score of 0.5 is present.
  EXPECT_EQ(to_json(collector->calls.back().meta), R"({"tenant": "acme", "result_count": 2})");
}

// Listing sends the fixed query "list all skills" with budget 8000. The default limit keeps 50 of
// the 60 answers.
TEST_F(SkillTools, ListSkillsCutsToTheLimit) {
  List sixty;
  for (int i = 0; i < 60; ++i) sixty.push_back(skill_record({{"name", "s" + std::to_string(i)}, {"description", "d"}}));
  store->answer("recall_skills", sixty);
  std::string listed = text("list_skills", {});
  EXPECT_EQ(listed.substr(0, 20), "Skills (50 found):\n ");
  // The header line ends in a newline and each entry takes two lines with none after the last, so
  // 1 + 50 × 2 − 1 = 100 newlines.
  EXPECT_EQ(std::count(listed.begin(), listed.end(), '\n'), 100);
  EXPECT_EQ(to_json(last_store_call().kwargs),
            R"({"query": "list all skills", "tenant_id": "acme", "budget_tokens": 8000})");
  // A zero limit still prints the count header, not the "No skills saved yet." text that an empty
  // engine answer gives.
  EXPECT_EQ(text("list_skills", {{"limit", 0}}), "Skills (0 found):");
  // A negative limit lists nothing, like 0, instead of all but the last few.
  EXPECT_EQ(text("list_skills", {{"limit", -5}}), "Skills (0 found):");
  for (const RecordedCall& r : collector->calls) EXPECT_EQ(to_json(r.meta), R"({"tenant": "acme"})");
}

TEST_F(SkillTools, ListSkillsLines) {
  store->answer("recall_skills",
                List{skill_record({{"name", "a"}, {"description", std::string(150, 'd')}}, {{"score", 0.876},
                                                                                            {"event_id", "e1"}}),
                     skill_record({{"name", "b"}}, {{"pinned", true}, {"event_id", "e2"}}),
                     Object{{"payload", std::string(130, 'x')}, {"event_id", "e3"}}});
  // Descriptions are cut to 100 characters and joined to the name with an em dash, even when
  // empty. [PINNED] comes before the name. A payload without a skill object is shown raw and cut
  // to 120 characters, with no dash.
  EXPECT_EQ(text("list_skills", {{"limit", 10}}),
            "Skills (3 found):\n"
            "  1. [0.88] a \u2014 " + std::string(100, 'd') + "\n"
            "     id=e1\n"
            "  2. [0.00] [PINNED] b \u2014 \n"
            "     id=e2\n"
            "  3. [0.00] " + std::string(120, 'x') + "\n"
            "     id=e3");
  store->answer("recall_skills", List{});
  EXPECT_EQ(text("list_skills", {}), "No skills saved yet.");
  EXPECT_TRUE(collector->calls.back().ok);
}

}  // namespace
}  // namespace velk::testing
