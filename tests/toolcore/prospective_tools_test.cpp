// register_prospective, list_due_prospective and transition_prospective:
// the intention text, packed times, and what reaches the engine.
#include "toolcore/packed_time.h"
#include "toolcore_fixture.h"

namespace velk::testing {
namespace {

using ProspectiveTools = ToolTest;

// This is the cue written when no time bounds or tags are given: null bounds and empty tag lists,
// with the keys in this fixed order.
const char* kNoCue = R"("cue": {"not_before": null, "expires_at": null, "all_context_tags": [], "any_context_tags": []})";

// The intention is sent as JSON text inside the keyword arguments. The other defaults are scope
// workspace, evidence [], actor agent and a null idempotency_key.
TEST_F(ProspectiveTools, RegisterSendsTheIntentionTextInItsFixedForm) {
  store->answer("register_prospective", "registered");
  EXPECT_EQ(text("register_prospective", {{"description", "d"}, {"action_json", "{}"}, {"tenant_id", ""}}),
            "registered");
  // Calling to_json on the intention string encodes it a second time, because the engine receives
  // it as a string value.
  EXPECT_EQ(to_json(last_store_call().kwargs),
            std::string(R"({"tenant_id": "acme", "scope": "workspace", "intention_json": )") +
                to_json(std::string(R"({"description": "d", "action": {}, )") + kNoCue + "}") +
                R"(, "evidence": [], "actor": "agent", "idempotency_key": null})");
  // The call succeeds and records null meta.
  EXPECT_TRUE(only_record().ok);
  EXPECT_TRUE(only_record().meta.is_null());
}

TEST_F(ProspectiveTools, ActionIsDecodedAndWrittenAgain) {
  store->answer("register_prospective", "ok");
  text("register_prospective",
       {{"description", "caf\xC3\xA9"},
        {"action_json", "{ \"a\" : 1e2,\n \"b\": [1, 2], \"a\": 123456789012345678901, \"\xC3\x9F\": NaN }"},
        {"all_context_tags", List{"x", 1, "x"}},
        {"evidence", List{"e1"}}});
  const Object& kw = last_store_call().kwargs;
  EXPECT_EQ(kw.find("intention_json")->as_str(),
            R"({"description": "caf\u00e9", "action": {"a": 123456789012345678901, "b": [1, 2], "\u00df": NaN}, )"
            R"("cue": {"not_before": null, "expires_at": null, "all_context_tags": ["x", 1, "x"], )"
            R"("any_context_tags": []}})");
  EXPECT_EQ(to_json(*kw.find("evidence")), R"(["e1"])");
}

TEST_F(ProspectiveTools, BoundsAreUnpackedExactly) {
  store->answer("register_prospective", "ok");
  const struct {
    Value packed;
    const char* unpacked;
  } cases[] = {
      {0, R"({"wall_ms": 0, "logical": 0})"},
      {65535, R"({"wall_ms": 0, "logical": 65535})"},
      {65537, R"({"wall_ms": 1, "logical": 1})"},
      {-1, R"({"wall_ms": -1, "logical": 65535})"},
      {3.9, R"({"wall_ms": 0, "logical": 3})"},
      {(int64_t{1700000000123} << 16) + 7, R"({"wall_ms": 1700000000123, "logical": 7})"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(to_json(c.packed));
    text("register_prospective",
         {{"description", "d"}, {"action_json", "{}"}, {"not_before_packed", c.packed}, {"expires_at_packed", c.packed}});
    Value intention = parse_json(last_store_call().kwargs.find("intention_json")->as_str());
    EXPECT_EQ(to_json(*intention.get("cue")->get("not_before")), c.unpacked);
    EXPECT_EQ(to_json(*intention.get("cue")->get("expires_at")), c.unpacked);
  }
}

// An action that does not decode to an object fails before any store is opened. Empty text fails
// in the decoder, with the decoder's own message.
TEST_F(ProspectiveTools, ActionThatIsNoObjectFailsBeforeTheStoreIsOpened) {
  const std::pair<const char*, const char*> cases[] = {
      {"[]", "action_json must decode to an object"},
      {"null", "action_json must decode to an object"},
      {"3", "action_json must decode to an object"},
      {"\"x\"", "action_json must decode to an object"},
      {"", "Expecting value: line 1 column 1 (char 0)"},
  };
  for (const auto& [action, message] : cases) {
    SCOPED_TRACE(action);
    try {
      call("register_prospective", {{"description", "d"}, {"action_json", action}});
      ADD_FAILURE() << "no error";
    } catch (const Error& e) {
      EXPECT_EQ(e.message(), message);
    }
  }
  EXPECT_TRUE(opened.empty());
  EXPECT_TRUE(store->calls.empty());
  // Each of the five failures is still recorded, and every one of them as failed.
  ASSERT_EQ(collector->calls.size(), 5u);
  for (const RecordedCall& c : collector->calls) EXPECT_FALSE(c.ok);
}

// Wrong argument kinds are refused before the frame: a string packed time, a null limit, or a
// transition with no new_state. Nothing is recorded.
TEST_F(ProspectiveTools, WrongKindsAreRefusedBeforeTheFrame) {
  EXPECT_THROW(call("register_prospective", {{"description", "d"}, {"action_json", "{}"}, {"not_before_packed", "1"}}),
               Error);
  EXPECT_THROW(call("list_due_prospective", {{"limit", Value()}}), Error);
  EXPECT_THROW(call("transition_prospective", {{"intention_id", "i"}}), Error);
  EXPECT_TRUE(collector->calls.empty());
}

// A now_packed that is given is sent unchanged, and limit is not validated, so -5 passes.
TEST_F(ProspectiveTools, ListDueSendsTheMomentUnchangedOrPackedNow) {
  store->answer("list_eligible_prospective", "due");
  // 2^56+1 is odd and too large for a double to hold exactly. Getting it back as 72057594037927937
  // shows the value stayed an integer all the way.
  const int64_t big = (int64_t{1} << 56) + 1;  // odd, beyond a double's exact integers
  EXPECT_EQ(text("list_due_prospective", {{"now_packed", big}, {"limit", -5}}), "due");
  EXPECT_EQ(to_json(last_store_call().kwargs),
            R"({"tenant_id": "acme", "now_packed": 72057594037927937, "context_event_id": null, "limit": -5})");
  // 0 is used as a real moment, not treated as absent.
  text("list_due_prospective", {{"now_packed", 0}, {"limit", 0}});
  EXPECT_EQ(last_store_call().kwargs.find("now_packed")->as_int(), 0);

  // With no now_packed the tool packs the current time. Its logical bits are 0, and the value must
  // fall between the two packed_now readings; the default limit is 100.
  int64_t before = packed_now();
  text("list_due_prospective", {{"context_event_id", "c"}});
  int64_t sent = last_store_call().kwargs.find("now_packed")->as_int();
  EXPECT_EQ(sent & 0xFFFF, 0);
  EXPECT_GE(sent, before);
  EXPECT_LE(sent, packed_now());
  EXPECT_EQ(last_store_call().kwargs.find("limit")->as_int(), 100);
}

// Every keyword is passed in this order. An empty new_state and empty evidence go through as
// given, and the defaults fill the rest.
TEST_F(ProspectiveTools, TransitionPassesEveryArgumentInOrder) {
  store->answer("transition_prospective", "moved");
  EXPECT_EQ(text("transition_prospective", {{"intention_id", "i"}, {"new_state", ""}, {"evidence", List{}}}), "moved");
  EXPECT_EQ(to_json(last_store_call().kwargs),
            R"({"intention_id": "i", "tenant_id": "acme", "new_state": "", "evidence": [], "actor": "agent", )"
            R"("context_event_id": null, "idempotency_key": null})");
}

// A null engine reply is handed back as nullopt and counts as success. An object reply, or an
// engine error, fails; all three calls are recorded under the tool's name.
TEST_F(ProspectiveTools, EngineNullIsHandedBackAndOtherKindsFail) {
  store->answer("transition_prospective", Value());
  EXPECT_EQ(call("transition_prospective", {{"intention_id", "i"}, {"new_state", "claimed"}}), std::nullopt);
  store->answer("transition_prospective", Object{});
  EXPECT_THROW(call("transition_prospective", {{"intention_id", "i"}, {"new_state", "claimed"}}), Error);
  store->fail("transition_prospective", ValueError("refused"));
  EXPECT_THROW(call("transition_prospective", {{"intention_id", "i"}, {"new_state", "claimed"}}), Error);
  ASSERT_EQ(collector->calls.size(), 3u);
  EXPECT_TRUE(collector->calls[0].ok);
  EXPECT_FALSE(collector->calls[1].ok);
  EXPECT_FALSE(collector->calls[2].ok);
  for (const RecordedCall& c : collector->calls) EXPECT_EQ(c.tool, "transition_prospective");
}

// A wrong key fails before the store is touched, and the record carries no meta.
TEST_F(ProspectiveTools, RefusedKeyIsRecordedWithoutMeta) {
  env["VELK_API_KEY"] = "secret";
  EXPECT_THROW(call("list_due_prospective", {{"api_key", "wrong"}}), Error);
  EXPECT_FALSE(only_record().ok);
  EXPECT_TRUE(only_record().meta.is_null());
  EXPECT_TRUE(store->calls.empty());
}

}  // namespace
}  // namespace velk::testing
