// Prospective intentions: register one, list those due at a moment, move
// one to a new state. The action is carried as data and never run.
#include "core/errors.h"
#include "core/json.h"
#include "toolcore/engine_reply.h"
#include "toolcore/families.h"
#include "toolcore/frame.h"
#include "toolcore/packed_time.h"
#include "toolcore/tool_args.h"

namespace velk {
namespace {

// A list argument as sent: the list when it has items, else a new empty one.
Value list_or_empty(const Value& v) { return v.truthy() ? v : Value(List{}); }

// The action is decoded in a step handed to ToolFrame, apart from the body. The body reads action
// as that step left it, so it relies on run_framed running decode_action before it.
std::optional<std::string> register_prospective(Runtime& rt, const BoundArgs& a) {
  Value action;
  auto decode_action = [&] {
    action = parse_json(a["action_json"].as_str());
    // Valid JSON that is not an object, such as a list or a bare string, is refused with
    // ValueError. Text that is not JSON at all fails inside parse_json.
    if (!action.is_object()) throw ValueError("action_json must decode to an object");
  };
  return run_framed(rt, ToolFrame{"register_prospective", a["api_key"], std::nullopt, decode_action},
                    [&](ToolCall& call) {
    // unpack keeps a null bound null and splits a set bound into wall_ms and logical: 65537
    // becomes wall_ms 1, logical 1. A value beyond 64 bits raises ValueError naming the argument.
    Object cue{{"not_before", unpack(a["not_before_packed"], "not_before_packed")},
               {"expires_at", unpack(a["expires_at_packed"], "expires_at_packed")},
               {"all_context_tags", list_or_empty(a["all_context_tags"])},
               {"any_context_tags", list_or_empty(a["any_context_tags"])}};
    // The intention is serialised to JSON text and sent as intention_json, not as a nested object,
    // while tenant, evidence and the other fields go alongside it.
    Object intention{{"description", a["description"]}, {"action", action}, {"cue", std::move(cue)}};
    return engine_text("register_prospective",
                       call.db.call("register_prospective", {},
                                    Object{{"tenant_id", rt.tenant_for(a["tenant_id"])},
                                           {"scope", a["scope"]},
                                           {"intention_json", to_json(Value(std::move(intention)))},
                                           {"evidence", list_or_empty(a["evidence"])},
                                           {"actor", a["actor"]},
                                           {"idempotency_key", a["idempotency_key"]}}));
  });
}

std::optional<std::string> list_due_prospective(Runtime& rt, const BoundArgs& a) {
  // moment starts as the bound now_packed. take_moment replaces a null one with the current packed
  // time when run_framed runs that step, not when the arguments were bound.
  Value moment = a["now_packed"];
  auto take_moment = [&] {
    if (moment.is_null()) moment = packed_now();
  };
  return run_framed(rt, ToolFrame{"list_due_prospective", a["api_key"], std::nullopt, take_moment},
                    [&](ToolCall& call) {
    // The engine operation is list_eligible_prospective, while engine_text is given the tool's own
    // name.
    return engine_text("list_due_prospective",
                       call.db.call("list_eligible_prospective", {},
                                    Object{{"tenant_id", rt.tenant_for(a["tenant_id"])},
                                           {"now_packed", moment},
                                           {"context_event_id", a["context_event_id"]},
                                           {"limit", a["limit"]}}));
  });
}

std::optional<std::string> transition_prospective(Runtime& rt, const BoundArgs& a) {
  // No extra step and no state check here: the engine decides which moves are allowed. Only the
  // tenant and evidence are changed, by tenant_for and list_or_empty.
  return run_framed(rt, ToolFrame{"transition_prospective", a["api_key"], std::nullopt},
                    [&](ToolCall& call) {
    return engine_text("transition_prospective",
                       call.db.call("transition_prospective", {},
                                    Object{{"intention_id", a["intention_id"]},
                                           {"tenant_id", rt.tenant_for(a["tenant_id"])},
                                           {"new_state", a["new_state"]},
                                           {"evidence", list_or_empty(a["evidence"])},
                                           {"actor", a["actor"]},
                                           {"context_event_id", a["context_event_id"]},
                                           {"idempotency_key", a["idempotency_key"]}}));
  });
}

// Shared parameter builders, so every tool that uses them declares evidence, actor and
// idempotency_key the same way; actor defaults to "agent".
Param evidence() { return args::optional_list("evidence", "Event ids offered as evidence"); }
Param actor(const char* what) { return args::text("actor", "agent", what); }
Param idempotency_key() {
  return args::optional_text("idempotency_key", "Key that makes a repeated call return the first result");
}

}  // namespace

// register_prospective and list_due_prospective pass NumberRefusal::InOrder to their Signature;
// transition_prospective does not. limit defaults to 100.
std::vector<ToolSpec> prospective_tools(Runtime& rt) {
  using namespace args;
  return {
      {"register_prospective",
       "Register a side-effect-free prospective intention: something to act on later, bounded in time "
       "and tied to context tags. The action is stored as data and never executed.\n\n"
       "not_before_packed and expires_at_packed are packed clock times (epoch milliseconds shifted left "
       "16 bits, a logical counter in the low 16 bits). The intention is due while its bounds hold and "
       "the context event carries all of all_context_tags and one of any_context_tags.",
       Signature{"register_prospective",
                 {text("description", "What the intention is about"),
                  text("action_json", "JSON object: the action to take when due (data only)"), tenant_id(),
                  text("scope", "workspace", "user, workspace, org or public_template"),
                  optional_integer("not_before_packed", "Packed time before which it is not due"),
                  optional_integer("expires_at_packed", "Packed time from which it has expired"),
                  optional_list("all_context_tags", "Tags the context event must all carry"),
                  optional_list("any_context_tags", "Tags of which the context event must carry one"),
                  evidence(), actor("Who registers the intention"), idempotency_key(), api_key()},
                 NumberRefusal::InOrder},
       [&rt](const BoundArgs& a) { return register_prospective(rt, a); }},
      {"list_due_prospective",
       "List the intentions eligible at a moment, without claiming or executing them.\n\n"
       "now_packed is the packed moment to test (default: now); context_event_id names the memory whose "
       "tags are the current context; limit caps the intentions listed.",
       Signature{"list_due_prospective",
                 {tenant_id(), optional_text("context_event_id", "Event id of the current context"),
                  optional_integer("now_packed", "Packed moment to test; default now"),
                  integer("limit", 100, "Most intentions listed"), api_key()},
                 NumberRefusal::InOrder},
       [&rt](const BoundArgs& a) { return list_due_prospective(rt, a); }},
      {"transition_prospective",
       "Claim, complete, cancel or expire an intention, never executing its action.\n\n"
       "pending moves to claimed, cancelled or expired; claimed to completed, cancelled or expired. A "
       "refused move names the current state and the allowed ones.",
       Signature{"transition_prospective",
                 {text("intention_id", "The intention to move"),
                  text("new_state", "claimed, completed, cancelled or expired"), tenant_id(), evidence(),
                  optional_text("context_event_id", "Event id of the context of the transition"),
                  actor("Who makes the transition"), idempotency_key(), api_key()}},
       [&rt](const BoundArgs& a) { return transition_prospective(rt, a); }},
  };
}

}  // namespace velk
