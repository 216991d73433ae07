// Tools that hand one request to the engine and return its text unchanged:
// episodic recall, replay consolidation and recall feedback.
#include "core/errors.h"
#include "toolcore/engine_reply.h"
#include "toolcore/families.h"
#include "toolcore/frame.h"
#include "toolcore/tool_args.h"

namespace velk {
namespace {

// Hands the cue, the effective tenant, subject, kind, top_k and budget_tokens to the engine's
// "recall_epistemic" operation as keyword arguments, with no positional ones. The reply goes
// through engine_text, so a null reply becomes no reply and a non-text reply throws TypeError,
// which run_framed records as a failed call and rethrows.
std::optional<std::string> episodic_recall(Runtime& rt, const BoundArgs& a) {
  // With std::nullopt as the meta, the collector records this call with a null meta rather than a
  // tenant.
  return run_framed(rt, ToolFrame{"episodic_recall", a["api_key"], std::nullopt},
                    [&](ToolCall& call) {
    return engine_text("episodic_recall",
                       call.db.call("recall_epistemic", {},
                                    Object{{"cue", a["cue"]},
                                           {"tenant_id", rt.tenant_for(a["tenant_id"])},
                                           {"subject", a["subject"]},
                                           {"kind", a["kind"]},
                                           {"top_k", a["top_k"]},
                                           {"budget_tokens", a["budget_tokens"]}}));
  });
}

// Either plans a replay or runs one, depending on execute. Only the execute flag goes into the
// recorded meta, not the tenant.
std::optional<std::string> consolidate_replay(Runtime& rt, const BoundArgs& a) {
  // The tenant and the flag are resolved before run_framed starts, so the lambda and the meta
  // share the same values.
  const std::string tenant = rt.tenant_for(a["tenant_id"]);
  // A value that tests false, as the default false does, keeps the tool in planning mode.
  const bool execute = a["execute"].truthy();
  return run_framed(rt, ToolFrame{"consolidate_replay", a["api_key"], Object{{"execute", execute}}},
                    [&](ToolCall& call) {
    Object kwargs{{"tenant_id", tenant}};
    // Only a real run sends actor and idempotency_key; the planning operation never receives them.
    if (execute) {
      kwargs.set("actor", a["actor"]);
      kwargs.set("idempotency_key", a["idempotency_key"]);
    }
    // The four bounds are forwarded on every call, so the signature defaults (16, 2, 0.10, 50000)
    // reach the engine when the caller omits them.
    for (const char* key : {"max_candidates", "max_per_subject", "min_score", "scan_limit"})
      kwargs.set(key, a[key]);
    // "run_replay_cycle" writes a receipt; "select_replay_candidates" only selects. For example,
    // execute=false with default bounds asks for at most 16 candidates drawn from at most 50000
    // scanned memories.
    const char* op = execute ? "run_replay_cycle" : "select_replay_candidates";
    return engine_text("consolidate_replay", call.db.call(op, {}, kwargs));
  });
}

// Reports which recalled event ids were used and which were not, with the tenant recorded as the
// call's meta.
std::optional<std::string> recall_feedback(Runtime& rt, const BoundArgs& a) {
  return run_framed(rt, ToolFrame{"recall_feedback", a["api_key"], tenant_meta(rt, a["tenant_id"])},
                    [&](ToolCall& call) {
    // unused_event_ids is optional; any value that tests false is replaced by an empty list below,
    // so the engine always receives a list for it.
    const Value& unused = a["unused_event_ids"];
    return engine_text("recall_feedback",
                       call.db.call("recall_feedback", {},
                                    Object{{"tenant_id", rt.tenant_for(a["tenant_id"])},
                                           {"query", a["query"]},
                                           {"used_event_ids", a["used_event_ids"]},
                                           {"unused_event_ids", unused.truthy() ? unused : Value(List{})},
                                           {"quality_signal", a["quality_signal"]}}));
  });
}

}  // namespace

// Builds the three specs. Each handler captures rt by reference, so the Runtime must outlive the
// returned specs and any copies of their handlers.
std::vector<ToolSpec> episodic_tools(Runtime& rt) {
  using namespace args;
  return {
      {"episodic_recall",
       "Subject-aware recall of the current episode, with the engine's explanations.\n\n"
       "cue is what to recall; subject and kind narrow the episode; top_k and budget_tokens bound "
       "the candidates and the returned content.",
       Signature{"episodic_recall",
                 {text("cue", "What to recall"), tenant_id(),
                  optional_text("subject", "Subject the episode is about"),
                  optional_text("kind", "Kind of episode memory"),
                  integer("top_k", 10, "Number of candidates considered"),
                  integer("budget_tokens", 4000, "Approximate token budget for the returned content"),
                  api_key()}},
       [&rt](const BoundArgs& a) { return episodic_recall(rt, a); }},
      {"consolidate_replay",
       "Replay consolidation of a tenant's memories.\n\n"
       "By default it only plans: the engine selects the replay candidates and writes nothing. "
       "With execute true the engine runs the replay cycle and writes an immutable receipt.",
       Signature{"consolidate_replay",
                 {tenant_id(), flag("execute", false, "Run the replay cycle instead of planning it"),
                  text("actor", "velk-mcp", "Who runs the replay"),
                  optional_text("idempotency_key", "Deduplication key for the replay receipt"),
                  integer("max_candidates", 16, "Most memories replayed"),
                  integer("max_per_subject", 2, "Most memories replayed per subject"),
                  number("min_score", 0.10, "Lowest replay score considered"),
                  integer("scan_limit", 50000, "Most memories scanned for candidates"), api_key()}},
       [&rt](const BoundArgs& a) { return consolidate_replay(rt, a); }},
      {"recall_feedback",
       "Report which memories of an earlier recall were used and which were ignored.\n\n"
       "The engine adjusts the tenant's recall weights and raises or decays importance, so later "
       "recalls are more relevant. quality_signal rates the recall from 0.0 to 1.0.",
       Signature{"recall_feedback",
                 {text("query", "The query of the recall being rated"),
                  list("used_event_ids", "Event ids of the recalled memories that were used"),
                  optional_list("unused_event_ids", "Event ids of the recalled memories that were ignored"),
                  optional_number("quality_signal", "Rating of the recall from 0.0 to 1.0"), tenant_id(),
                  api_key()}},
       [&rt](const BoundArgs& a) { return recall_feedback(rt, a); }},
  };
}

}  // namespace velk
