// Adaptation proposals behind a human gate: propose, record the human
// decision, read one proposal's status, list the open approval queue.
#include "core/text_form.h"
#include "toolcore/families.h"
#include "toolcore/frame.h"
#include "toolcore/pending_lists.h"
#include "toolcore/tool_args.h"

namespace velk {
namespace {

// Resolves the tenant with rt.tenant_for and hands every argument to the engine's
// propose_adaptation call as one named mapping. The reply echoes the returned proposal id as
// rendered by str. The frame carries the tenant meta of the call.
std::optional<std::string> propose_adaptation(Runtime& rt, const BoundArgs& a) {
  return run_framed(rt, ToolFrame{"propose_adaptation", a["api_key"], tenant_meta(rt, a["tenant_id"])},
                    [&](ToolCall& call) -> std::optional<std::string> {
    Value id = call.db.call("propose_adaptation", {},
                            Object{{"tenant_id", rt.tenant_for(a["tenant_id"])},
                                   {"proposal_json", a["proposal_json"]},
                                   {"scope", a["scope"]},
                                   {"evidence_event_ids", a["evidence_event_ids"]},
                                   {"confidence", a["confidence"]}});
    return "Adaptation proposed: " + str(id);
  });
}

// Proposal id, decision, operator and rationale go to the engine as given; nothing here checks
// them. The frame records the decision value. The reply quotes decision and operator with as_str,
// which holds because the signature declares both as text.
std::optional<std::string> record_hitl_decision(Runtime& rt, const BoundArgs& a) {
  return run_framed(rt, ToolFrame{"record_hitl_decision", a["api_key"], Object{{"decision", a["decision"]}}},
                    [&](ToolCall& call) -> std::optional<std::string> {
    Value id = call.db.call("record_hitl_decision", {},
                            Object{{"proposal_id", a["proposal_id"]},
                                   {"decision", a["decision"]},
                                   {"operator", a["operator"]},
                                   {"rationale", a["rationale"]}});
    return "Decision recorded: " + str(id) + " (decision=" + a["decision"].as_str() +
           ", operator=" + a["operator"].as_str() + ")";
  });
}

// The id goes positionally and no tenant is resolved, so the lookup is by id alone. status_line
// words whatever the engine returns.
std::optional<std::string> adaptation_decision_status(Runtime& rt, const BoundArgs& a) {
  return run_framed(rt, ToolFrame{"adaptation_decision_status", a["api_key"], std::nullopt},
                    [&](ToolCall& call) -> std::optional<std::string> {
    const std::string& id = a["proposal_id"].as_str();
    return status_line("Adaptation", id, call.db.call("adaptation_decision_status", {id}));
  });
}

// The tenant is resolved once and serves both the engine call and the list heading. Each row line
// adds its proposal_kind, or "(unknown kind)" when the kind is missing or falsy.
std::optional<std::string> list_pending_adaptations(Runtime& rt, const BoundArgs& a) {
  return run_framed(rt, ToolFrame{"list_pending_adaptations", a["api_key"], tenant_meta(rt, a["tenant_id"])},
                    [&](ToolCall& call) -> std::optional<std::string> {
    const std::string tenant = rt.tenant_for(a["tenant_id"]);
    Value rows = call.db.call("list_pending_adaptations", {}, Object{{"tenant_id", tenant}, {"limit", a["limit"]}});
    return pending_list("Pending Adaptations", tenant, rows, [](const Object& row) {
      const Value* kind = row.find("proposal_kind");
      return "  kind=" + (kind && kind->truthy() ? str(*kind) : std::string("(unknown kind)"));
    });
  });
}

}  // namespace

// Each spec's handler captures rt by reference, so the Runtime must outlive the returned specs.
// scope defaults to "workspace" and limit to 10000. evidence_event_ids, confidence and rationale
// may be absent.
std::vector<ToolSpec> adaptation_tools(Runtime& rt) {
  using namespace args;
  return {
      {"propose_adaptation",
       "Propose an adaptation of how the memory system works (recall weights, policy thresholds, "
       "importance pins...) for human review. It waits as pending_approval until a person decides. The "
       "proposal's own \"kind\" field names its kind.",
       Signature{"propose_adaptation",
                 {text("proposal_json", "JSON object describing what would change"), tenant_id(),
                  text("scope", "workspace", "user, workspace, org or public_template"),
                  optional_list("evidence_event_ids", "Event ids of the records that justify it"),
                  optional_number("confidence", "Confidence in the proposal, 0.0 to 1.0"), api_key()},
                 NumberRefusal::InOrder},
       [&rt](const BoundArgs& a) { return propose_adaptation(rt, a); }},
      {"record_hitl_decision",
       "Record a human decision on a pending proposal: approved or rejected, once. The operator is "
       "recorded as given: it is a claim this tool cannot verify, so the decision is only as trustworthy "
       "as the channel that called it. The rationale is kept for audit.",
       Signature{"record_hitl_decision",
                 {text("proposal_id", "Event id of the proposal decided on"),
                  text("decision", "approved or rejected"),
                  text("operator", "Identifier of the person deciding (recorded as claimed)"),
                  optional_text("rationale", "Why, for the audit trail"), api_key()}},
       [&rt](const BoundArgs& a) { return record_hitl_decision(rt, a); }},
      {"adaptation_decision_status",
       "Read the gate status of one proposal: PENDING_APPROVAL, APPROVED, REJECTED or NOT_FOUND. The "
       "proposal is named by its id alone, in whichever tenant holds it.",
       Signature{"adaptation_decision_status", {text("proposal_id", "Event id of the proposal"), api_key()}},
       [&rt](const BoundArgs& a) { return adaptation_decision_status(rt, a); }},
      {"list_pending_adaptations",
       "List the proposals of a tenant that await a decision, oldest first: the open approval queue.",
       Signature{"list_pending_adaptations",
                 {tenant_id(), integer("limit", 10000, "Most proposals listed"), api_key()},
                 NumberRefusal::InOrder},
       [&rt](const BoundArgs& a) { return list_pending_adaptations(rt, a); }},
  };
}

}  // namespace velk
