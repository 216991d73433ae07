// Hypotheses: stake a prediction, resolve it against an observed outcome,
// read one hypothesis's status, list the open ones.
#include "core/text_form.h"
#include "toolcore/families.h"
#include "toolcore/frame.h"
#include "toolcore/pending_lists.h"
#include "toolcore/tool_args.h"

namespace velk {
namespace {

// Sends the prediction, expected outcome, scope, packed deadline and confidence to the engine as
// keyword arguments for the effective tenant. The signature supplies "{}" and "workspace" when the
// caller omits the outcome and the scope.
std::optional<std::string> write_hypothesis(Runtime& rt, const BoundArgs& a) {
  return run_framed(rt, ToolFrame{"write_hypothesis", a["api_key"], tenant_meta(rt, a["tenant_id"])},
                    [&](ToolCall& call) -> std::optional<std::string> {
    Value id = call.db.call("write_hypothesis", {},
                            Object{{"tenant_id", rt.tenant_for(a["tenant_id"])},
                                   {"prediction", a["prediction"]},
                                   {"expected_outcome_json", a["expected_outcome_json"]},
                                   {"scope", a["scope"]},
                                   {"resolution_deadline_packed", a["resolution_deadline_packed"]},
                                   {"confidence", a["confidence"]}});
    // The id the engine returns is shown through str, whatever its type.
    return "Hypothesis written: " + str(id);
  });
}

// There is no tenant argument, so the recorded meta carries the requested status as given instead
// of a tenant.
std::optional<std::string> resolve_hypothesis(Runtime& rt, const BoundArgs& a) {
  return run_framed(rt, ToolFrame{"resolve_hypothesis", a["api_key"], Object{{"status", a["status"]}}},
                    [&](ToolCall& call) -> std::optional<std::string> {
    // The engine takes positional arguments in this exact order: hypothesis id, outcome id,
    // status. Swapping the two ids would name the wrong records.
    Value id = call.db.call("resolve_hypothesis", {a["hypothesis_id"], a["outcome_id"], a["status"]});
    // status is a required text parameter, so as_str reads it directly; the reply echoes it, for
    // example "(status=validated)".
    return "Resolution written: " + str(id) + " (status=" + a["status"].as_str() + ")";
  });
}

// Looks the hypothesis up by id alone, with no tenant and no meta; status_line words the engine's
// answer under the label "Hypothesis".
std::optional<std::string> hypothesis_status(Runtime& rt, const BoundArgs& a) {
  return run_framed(rt, ToolFrame{"hypothesis_status", a["api_key"], std::nullopt},
                    [&](ToolCall& call) -> std::optional<std::string> {
    const std::string& id = a["hypothesis_id"].as_str();
    return status_line("Hypothesis", id, call.db.call("hypothesis_status", {id}));
  });
}

// The tenant is resolved twice, once by tenant_meta for the meta and once inside the body, and
// both calls receive the same argument.
std::optional<std::string> list_pending_hypotheses(Runtime& rt, const BoundArgs& a) {
  return run_framed(rt, ToolFrame{"list_pending_hypotheses", a["api_key"], tenant_meta(rt, a["tenant_id"])},
                    [&](ToolCall& call) -> std::optional<std::string> {
    const std::string tenant = rt.tenant_for(a["tenant_id"]);
    // The limit defaults to 10000 in the signature and is passed to the engine unchanged.
    Value rows = call.db.call("list_pending_hypotheses", {}, Object{{"tenant_id", tenant}, {"limit", a["limit"]}});
    // Formats each row. A missing or null deadline shows as "--", and a missing prediction, or one
    // that tests false, shows a placeholder. For example, {resolution_deadline_packed: null,
    // prediction: ""} gives "  deadline=--  (no prediction text)".
    return pending_list("Pending Hypotheses", tenant, rows, [](const Object& row) {
      const Value* deadline = row.find("resolution_deadline_packed");
      const Value* prediction = row.find("prediction");
      return "  deadline=" + (deadline && !deadline->is_null() ? str(*deadline) : std::string("--")) + "  " +
             (prediction && prediction->truthy() ? str(*prediction) : std::string("(no prediction text)"));
    });
  });
}

}  // namespace

// NumberRefusal::InOrder is passed only for write_hypothesis and list_pending_hypotheses. Every
// handler captures rt by reference, so the Runtime must outlive these specs.
std::vector<ToolSpec> hypothesis_tools(Runtime& rt) {
  using namespace args;
  return {
      {"write_hypothesis",
       "Write a hypothesis: a prediction in words, an optional structured expected outcome (JSON), an "
       "optional resolution deadline as a packed clock time and an optional confidence. It stays pending "
       "until resolved, or expires once the deadline passes unresolved.",
       Signature{"write_hypothesis",
                 {text("prediction", "The prediction in words"),
                  text("expected_outcome_json", "{}", "JSON form of the expected outcome"), tenant_id(),
                  text("scope", "workspace", "user, workspace, org or public_template"),
                  optional_integer("resolution_deadline_packed", "Packed clock time by which it resolves"),
                  optional_number("confidence", "Confidence, 0.0 to 1.0"), api_key()},
                 NumberRefusal::InOrder},
       [&rt](const BoundArgs& a) { return write_hypothesis(rt, a); }},
      {"resolve_hypothesis",
       "Resolve a pending hypothesis as validated or invalidated, naming the record that observed the "
       "outcome (a live memory of the hypothesis's tenant). A hypothesis is resolved once; an expired one "
       "is not resolved.",
       Signature{"resolve_hypothesis",
                 {text("hypothesis_id", "Event id of the hypothesis"),
                  text("outcome_id", "Event id of the record that observed the outcome"),
                  text("status", "validated or invalidated"), api_key()}},
       [&rt](const BoundArgs& a) { return resolve_hypothesis(rt, a); }},
      {"hypothesis_status",
       "Read where one hypothesis stands: PENDING, VALIDATED, INVALIDATED, EXPIRED or NOT_FOUND. The "
       "hypothesis is named by its id alone, in whichever tenant holds it.",
       Signature{"hypothesis_status", {text("hypothesis_id", "Event id of the hypothesis"), api_key()}},
       [&rt](const BoundArgs& a) { return hypothesis_status(rt, a); }},
      {"list_pending_hypotheses",
       "List the open hypotheses of a tenant, soonest deadline first, with confidence, packed deadline and "
       "prediction.",
       Signature{"list_pending_hypotheses",
                 {tenant_id(), integer("limit", 10000, "Most hypotheses listed"), api_key()},
                 NumberRefusal::InOrder},
       [&rt](const BoundArgs& a) { return list_pending_hypotheses(rt, a); }},
  };
}

}  // namespace velk
