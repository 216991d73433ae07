// Gated context and metamemory. The context bundle holds the memories that
// recall finds for the query (and the goal's own text), minus governance
// records and the goal itself, that pass the context policy: a minimum
// score, allowed scopes, required tags (any of them) and a token budget. The
// assessment reads a bundle back: which content words of the query some
// item covers, which none does (the knowledge gaps), and whether to abstain.
#include <algorithm>
#include <limits>
#include <set>

#include "core/errors.h"
#include "core/json.h"
#include "engine/numbers.h"
#include "engine/payload_text.h"
#include "engine/store.h"
#include "engine/text_analyzer.h"

namespace velk {
namespace {

struct ContextPolicy {
  int64_t budget_tokens = 2000;
  double min_score = 0.05;
  int64_t top_k = 10;
  std::optional<std::vector<std::string>> scopes;
  std::optional<std::vector<std::string>> tags;
};

// Absent or null gives nullopt, meaning no gate. A non-list iterates nothing with ok false, and a
// non-text item stops collecting; both reach the throw.
std::optional<std::vector<std::string>> text_list(const Object& o, const char* key) {
  const Value* v = o.find(key);
  if (!v || v->is_null()) return std::nullopt;
  std::vector<std::string> out;
  bool ok = v->is_list();
  for (const Value& item : ok ? v->as_list() : List{}) {
    ok = ok && item.is_str();
    if (ok) out.push_back(item.as_str());
  }
  if (!ok) throw ValueError(std::string("policy_json: '") + key + "' must be a list of texts");
  return out;
}

// Unlike text_list, an explicit null is not treated as absent: it fails is_small_int and throws,
// as a negative number does.
int64_t whole(const Object& o, const char* arg, const char* key, int64_t fallback) {
  const Value* v = o.find(key);
  if (!v) return fallback;
  if (!v->is_small_int() || v->as_int() < 0)
    throw ValueError(std::string(arg) + ": '" + key + "' must be a whole number of at least 0");
  return v->as_int();
}

// Unknown keys are rejected before any field is read, and each scope is checked with require_scope
// before tags are read, so a bad scope throws first.
ContextPolicy context_policy(const std::optional<std::string>& text) {
  const char* arg = "policy_json";
  Object o = governance::parse_policy_argument(text, arg);
  governance::check_policy_keys(o, arg, {"budget_tokens", "min_score", "top_k", "scopes", "tags"});
  ContextPolicy p;
  p.budget_tokens = whole(o, arg, "budget_tokens", p.budget_tokens);
  p.top_k = whole(o, arg, "top_k", p.top_k);
  if (const Value* v = o.find("min_score")) p.min_score = governance::policy_number(*v, arg, "min_score");
  p.scopes = text_list(o, "scopes");
  if (p.scopes)
    for (const std::string& s : *p.scopes) require_scope(s);
  p.tags = text_list(o, "tags");
  return p;
}

List texts_value(const std::optional<std::vector<std::string>>& v) {
  return v ? List(v->begin(), v->end()) : List{};
}

// Expects list to hold a value; callers test it first. An empty scopes list lets no memory pass.
bool listed(const std::optional<std::vector<std::string>>& list, const std::string& item) {
  return std::find(list->begin(), list->end(), item) != list->end();
}

bool tagged_as_governance(const List& tags) {
  return std::any_of(tags.begin(), tags.end(),
                     [](const Value& t) { return t.is_str() && governance::is_governance_tag(t.as_str()); });
}

// An empty wanted list matches no tag, so every memory is then gated out as missing_tags.
bool has_wanted_tag(const List& tags, const std::vector<std::string>& wanted) {
  return std::any_of(tags.begin(), tags.end(), [&](const Value& t) {
    return t.is_str() && std::find(wanted.begin(), wanted.end(), t.as_str()) != wanted.end();
  });
}

}  // namespace

std::string Store::assemble_executive_context(const ContextInput& in) {
  ContextPolicy policy = context_policy(in.policy_json);
  if (in.tenant.empty()) throw ValueError("tenant_id must not be empty");
  Value goal;
  std::string question = in.query;
  // The goal's headline is appended to the query so recall also matches memories related to the
  // goal.
  if (in.goal_event_id) {
    // A null record is reported as no live memory of this tenant.
    Value record = get_scoped(*in.goal_event_id, in.tenant);
    if (record.is_null())
      throw ValueError("goal_event_id names '" + *in.goal_event_id + "', which is no live memory of this tenant");
    std::string text = payload_headline(record.get("payload")->as_str());
    goal = Object{{"event_id", *in.goal_event_id}, {"text", text}};
    question += "\n" + text;
  }
  RecallInput recall_in;
  recall_in.query = question;
  recall_in.tenant = in.tenant;
  // Recall is not cut by tokens here; the budget gate below does that with its own cost estimate.
  recall_in.budget_tokens = std::numeric_limits<int64_t>::max();
  // Room for what the gates and the governance records take out.
  recall_in.top_k = std::min<int64_t>(policy.top_k, 250) * 4 + 16;
  List items;
  int64_t used = 0, below = 0, out_of_scope = 0, untagged = 0, over_budget = 0;
  // A top_k of 0 skips recall entirely and returns no items.
  for (const Value& r : policy.top_k > 0 ? recall(recall_in) : List{}) {
    const List& tags = r.get("tags")->as_list();
    // Governance records and the goal itself are skipped before the top_k check and are not
    // counted in any gated_out tally.
    if (tagged_as_governance(tags) || (in.goal_event_id && r.get("event_id")->as_str() == *in.goal_event_id)) continue;
    // Once items is full, the remaining candidates are neither kept nor counted.
    if (static_cast<int64_t>(items.size()) >= policy.top_k) break;
    double score = r.get("score")->as_double();
    // Gates run in a fixed order, and each rejected memory is counted once, under the first gate
    // it fails.
    if (score < policy.min_score) { ++below; continue; }
    if (policy.scopes && !listed(policy.scopes, r.get("scope")->as_str())) { ++out_of_scope; continue; }
    if (policy.tags && !has_wanted_tag(tags, *policy.tags)) { ++untagged; continue; }
    const std::string& payload = r.get("payload")->as_str();
    // Cost is code points divided by 4, rounded down: a 10-character payload costs 2, and one
    // under 4 characters costs 0.
    int64_t cost = static_cast<int64_t>(count_code_points(payload) / 4);
    // Going over the budget skips only this memory; a later, shorter one can still fit.
    if (used + cost > policy.budget_tokens) { ++over_budget; continue; }
    used += cost;
    items.emplace_back(Object{{"event_id", *r.get("event_id")},
                              {"score", score},
                              {"text", payload_headline(payload)},
                              {"tags", tags},
                              {"scope", *r.get("scope")},
                              {"ts", *r.get("ts")}});
  }
  // The policy is echoed as resolved, defaults included. Scopes and tags are null when not given,
  // and goal is null without a goal id.
  return to_json(Object{
      {"query", in.query},
      {"tenant_id", in.tenant},
      {"goal", goal},
      {"trace_id", in.trace_id ? Value(*in.trace_id) : Value()},
      {"policy", Object{{"budget_tokens", policy.budget_tokens},
                        {"min_score", policy.min_score},
                        {"top_k", policy.top_k},
                        {"scopes", policy.scopes ? Value(texts_value(policy.scopes)) : Value()},
                        {"tags", policy.tags ? Value(texts_value(policy.tags)) : Value()}}},
      {"items", std::move(items)},
      {"tokens_used", used},
      {"gated_out", Object{{"below_min_score", below},
                           {"out_of_scope", out_of_scope},
                           {"missing_tags", untagged},
                           {"over_budget", over_budget}}},
  });
}

std::string Store::assess_metamemory(const std::string& bundle_json, const std::optional<std::string>& policy_json) {
  const char* arg = "policy_json";
  Object p = governance::parse_policy_argument(policy_json, arg);
  governance::check_policy_keys(p, arg, {"min_coverage", "min_items", "min_top_score"});
  double min_coverage = 0.5, min_top_score = 0.0;
  if (const Value* v = p.find("min_coverage")) min_coverage = governance::policy_number(*v, arg, "min_coverage");
  if (const Value* v = p.find("min_top_score")) min_top_score = governance::policy_number(*v, arg, "min_top_score");
  int64_t min_items = whole(p, arg, "min_items", 1);

  // Only query and items are required, so a bundle from assemble_executive_context fits, and other
  // fields are ignored.
  Value bundle = governance::parse_argument(bundle_json, "bundle_json");
  const Value* query = bundle.get("query");
  const Value* items = bundle.get("items");
  if (!query || !query->is_str() || !items || !items->is_list())
    throw ValueError("bundle_json must be a context bundle: an object with a text 'query' and a list 'items'");

  // known gathers the analyzed terms of every item's text and tags. top_score is the highest
  // numeric score and stays 0 when there is none.
  std::set<std::string> known;
  double top_score = 0.0;
  for (const Value& item : items->as_list()) {
    std::string text;
    if (const Value* t = item.get("text"); t && t->is_str()) text = t->as_str();
    if (const Value* tags = item.get("tags"); tags && tags->is_list())
      for (const Value& tag : tags->as_list())
        if (tag.is_str()) text += "\n" + tag.as_str();
    for (const AnalyzedWord& w : analyze(text)) known.insert(w.term);
    if (const Value* s = item.get("score"); s && s->is_number()) top_score = std::max(top_score, s->as_double());
  }
  List covered, gaps;
  std::set<std::string> seen;
  for (const AnalyzedWord& w : analyze(query->as_str())) {
    // Query terms are deduplicated by analyzed term; the reported word is that of the term's first
    // occurrence.
    if (!seen.insert(w.term).second) continue;
    (known.count(w.term) ? covered : gaps).emplace_back(w.word);
  }
  const size_t terms = covered.size() + gaps.size();
  // For example, 3 covered of 4 terms gives 0.75. A query with no terms gives 0 and abstains with
  // its own reason.
  double coverage = terms ? static_cast<double>(covered.size()) / terms : 0.0;
  const int64_t count = static_cast<int64_t>(items->as_list().size());
  // reason stays null only when every check passes. Otherwise it names the first failure in order:
  // no terms, too few items, low coverage, low top score. abstain is true exactly when reason is
  // set.
  Value reason;
  if (terms == 0)
    reason = "the query has no words to cover";
  else if (count < min_items)
    reason = count == 0 ? std::string("no memory passed the context gate")
                        : std::to_string(count) + " memories passed the context gate, fewer than the " +
                              std::to_string(min_items) + " asked";
  else if (coverage < min_coverage)
    reason = "the memories cover " + std::to_string(covered.size()) + " of " + std::to_string(terms) +
             " query terms, below the coverage of " + format_float(min_coverage) + " asked";
  else if (top_score < min_top_score)
    reason = "the best memory scores " + format_float(top_score) + ", below the " + format_float(min_top_score) +
             " asked";
  // Rounding to 4 places is only for output; the checks above used the unrounded values.
  return to_json(Object{{"query", *query},
                        {"item_count", count},
                        {"top_score", rounded(top_score, 4)},
                        {"coverage", rounded(coverage, 4)},
                        {"covered_terms", std::move(covered)},
                        {"knowledge_gaps", std::move(gaps)},
                        {"abstain", !reason.is_null()},
                        {"reason", reason}});
}

}  // namespace velk
