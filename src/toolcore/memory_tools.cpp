// remember and recall: storing one memory and ranked recall within a budget.
#include "core/errors.h"
#include "core/json.h"
#include "core/text_form.h"
#include "core/unicode.h"
#include "toolcore/families.h"
#include "toolcore/frame.h"
#include "toolcore/records.h"
#include "toolcore/tool_args.h"

namespace velk {
namespace {

// Tool description shown to clients for remember. The scopes and durability tiers it lists match
// the help texts in remember_sig below, so a change to either text needs the same change in the
// other.
const char kRememberDescription[] =
    "Store a memory in VELK with optional causal links and tags.\n\n"
    "content is plain text or a JSON text; tags classify the memory; scope is \"user\", "
    "\"workspace\", \"org\" or \"public_template\"; mem_type is \"ephemeral\", \"session\", "
    "\"long_term\" or \"artifact\"; importance is a priority hint from 0.0 to 1.0 (higher makes "
    "recall more likely); caused_by lists the event ids of parent memories for causal chains; "
    "actor names who created the memory; re-submitting an idempotency_key stores nothing new. "
    "Returns the event id (a UUID) of the stored memory; output_format \"json\" gives structured "
    "output for programmatic consumers.";

// Tool description for recall. The per-signal breakdown it promises is what append_explanation
// prints in text mode, under the same five signal names.
const char kRecallDescription[] =
    "Semantic recall: find the most relevant memories for a query.\n\n"
    "Vector similarity, recency, causal proximity and importance rank the results; the tool "
    "returns up to budget_tokens worth of content. Each memory comes with its score and a "
    "per-signal score breakdown (similarity, recency, causal proximity, importance, tag overlap) "
    "that shows why it ranked. top_k is the number of raw candidates rescored; tag_filter limits "
    "recall to memories with these tags; as_of_ms recalls the state at that epoch millisecond; "
    "output_format \"json\" gives structured output.";

// Content that is JSON is stored as that value, anything else wrapped.
std::string payload_text(const std::string& content) {
  // Any content that parse_json accepts is serialised again with to_json and stored as that value.
  // Only a parse failure that raises Error falls back to wrapping, so plain text such as hello
  // becomes an object whose "content" key holds the original string.
  try {
    return to_json(parse_json(content));
  } catch (const Error&) {
    return to_json(Object{{"content", content}});
  }
}

// The tenant is resolved once, outside the frame, so the frame metadata and the write both get the
// same value.
std::optional<std::string> remember(Runtime& rt, const BoundArgs& a) {
  const std::string tenant = rt.tenant_for(a["tenant_id"]);
  // The frame metadata carries payload_tokens as 0 from the start, so the key exists even before
  // the body overwrites it after a successful write.
  ToolFrame frame{"remember", a["api_key"], Object{{"tenant", tenant}, {"payload_tokens", 0}}};
  return run_framed(rt, frame, [&](ToolCall& call) -> std::optional<std::string> {
    const std::string payload = payload_text(a["content"].as_str());
    const Value& tags = a["tags"];
    const Value& caused_by = a["caused_by"];
    // Null tags or caused_by are sent as empty lists, so the engine always gets a list for these
    // two keys. The other optional arguments, such as importance, actor and idempotency_key, go
    // through exactly as bound, null included.
    Value event_id = call.db.call(
        "write", {},
        Object{{"tenant_id", tenant},
               {"scope", a["scope"]},
               {"mem_type", a["mem_type"]},
               {"payload", payload},
               {"tags", tags.is_null() ? Value(List{}) : tags},
               {"caused_by", caused_by.is_null() ? Value(List{}) : caused_by},
               {"importance_hint", a["importance"]},
               {"actor", a["actor"]},
               {"idempotency_key", a["idempotency_key"]}});
    // wants_json chooses between an object holding only event_id and a one-line text reply built
    // from str of the same id.
    std::string reply = wants_json(a["output_format"]) ? to_json(Object{{"event_id", event_id}})
                                                       : "Stored memory: " + str(event_id);
    // The token estimate is four code points per token, with integer division: a 10-code-point
    // payload counts as 2. It is counted on the stored payload text, so for wrapped plain text the
    // wrapper's characters are counted too.
    call.meta.set("payload_tokens", static_cast<int64_t>(cp_length(payload) / 4));
    return reply;
  });
}

// Reads a score-like field as a double. A null pointer, or any value that is neither a number nor
// a bool (string, null, object), gives 0.0.
double number_or_zero(const Value* v) {
  return v && (v->is_number() || v->is_bool()) ? v->as_double() : 0.0;
}

// Appends "\n   why: sim 0.91 · rec ...", or nothing without a breakdown.
void append_explanation(std::string& out, const Value& record) {
  // A missing, non-object or empty breakdown adds nothing at all, not even the "why:" header.
  const Value* breakdown = record.get("score_breakdown");
  if (!breakdown || !breakdown->is_object() || breakdown->as_object().empty()) return;
  // The signals always print in this fixed order with these short labels. A signal the breakdown
  // lacks still prints, as 0.00.
  static const std::pair<const char*, const char*> kSignals[] = {
      {"similarity", "sim"}, {"recency", "rec"}, {"causal_proximity", "causal"},
      {"importance", "imp"}, {"tag_overlap", "tag"}};
  out += "\n   why:";
  // The first label follows a plain space and each later one follows a middle dot between spaces,
  // giving for example "why: sim 0.91 · rec 0.40 · causal 0.00 · imp 0.50 · tag 0.00".
  const char* separator = " ";
  for (const auto& [key, label] : kSignals) {
    out += separator;
    out += label;
    out += ' ';
    out += fixed(number_or_zero(breakdown->get(key)), 2);
    separator = " \u00b7 ";
  }
}

// What text-mode rendering returns: the reply, the token estimate of the payloads alone, and the
// highest score kept as the record's own score Value.
struct RecallText {
  std::string reply;
  int64_t tokens = 0;
  Value top_score = 0.0;
};

// Each record becomes a numbered entry "N. [score] [PINNED] payload", then an indented id/tags
// line, then the optional why line. Entries are joined by single newlines, with none after the
// last entry.
RecallText render_recall(const List& records) {
  // A static empty list, so that a record without tags prints repr of an empty list from a
  // reference that outlives the call.
  static const Value kNoTags = List{};
  RecallText out;
  int i = 0;
  for (const Value& record : records) {
    const Value* payload = record.get("payload");
    const Value* score_field = record.get("score");
    const double score = number_or_zero(score_field);
    const Value* pinned = record.get("pinned");
    const Value* event_id = record.get("event_id");
    const Value* tags = record.get("tags");
    std::string& reply = out.reply;
    if (i > 0) reply += '\n';
    reply += std::to_string(++i);
    reply += ". [";
    reply += fixed(score, 2);
    reply += ']';
    if (pinned && pinned->truthy()) reply += " [PINNED]";
    reply += ' ';
    // Tokens are counted only over the payload text just appended, not over the number, score, id
    // or tags. The count uses the same four-code-points rule as remember, so a missing payload
    // printed as "{}" counts 2/4 = 0 tokens.
    const size_t payload_at = reply.size();
    reply += payload ? str(*payload) : "{}";
    out.tokens += static_cast<int64_t>(cp_length(std::string_view(reply).substr(payload_at)) / 4);
    reply += "\n   id=";
    reply += event_id ? str(*event_id) : "?";
    reply += " tags=";
    reply += repr(tags ? *tags : kNoTags);
    append_explanation(reply, record);
    // Only a strictly greater score replaces top_score, so on ties the earliest record wins. If
    // every score is 0 or below, top_score stays at its initial 0.0.
    if (score > number_or_zero(&out.top_score)) out.top_score = score_field ? *score_field : Value(0.0);
  }
  return out;
}

// Makes one engine call with the arguments passed through, then answers either with JSON elements
// or with numbered text.
std::optional<std::string> recall(Runtime& rt, const BoundArgs& a) {
  ToolFrame frame{"recall", a["api_key"], tenant_meta(rt, a["tenant_id"])};
  return run_framed(rt, frame, [&](ToolCall& call) -> std::optional<std::string> {
    Value answer = call.db.call("recall", {},
                                Object{{"query", a["query"]},
                                       {"tenant_id", rt.tenant_for(a["tenant_id"])},
                                       {"budget_tokens", a["budget_tokens"]},
                                       {"top_k", a["top_k"]},
                                       {"tag_filter", a["tag_filter"]},
                                       {"as_of_ms", a["as_of_ms"]}});
    const List& records = rows_of(answer);
    // result_count is recorded in both output modes, including a count of 0.
    call.meta.set("result_count", static_cast<int64_t>(records.size()));
    const bool json = wants_json(a["output_format"]);
    // An empty result gives an empty records reply in JSON mode and a fixed sentence in text mode.
    // In both cases tokens and top_score are left unset.
    if (records.empty()) return json ? records_reply({}) : "No matching memories found.";
    if (json) {
      List elements;
      // JSON mode shapes each record with ranked_element and never records tokens or top_score.
      for (const Value& record : records) elements.push_back(ranked_element(record));
      return records_reply(elements);
    }
    RecallText text = render_recall(records);
    call.meta.set("tokens", text.tokens);
    call.meta.set("top_score", text.top_score);
    return text.reply;
  });
}

}  // namespace

// The handlers capture rt by reference, so the Runtime must outlive the returned specs.
std::vector<ToolSpec> memory_tools(Runtime& rt) {
  using namespace args;
  // The defaults are scope "workspace" and mem_type "long_term". tags, importance, caused_by and
  // idempotency_key are optional; remember turns absent tags and caused_by into empty lists.
  Signature remember_sig{
      "remember",
      {text("content", "The memory: plain text or a JSON text"),
       optional_list("tags", "Classification tags"), tenant_id(),
       text("scope", "workspace", "Visibility scope: user, workspace, org or public_template"),
       text("mem_type", "long_term", "Durability tier: ephemeral, session, long_term or artifact"),
       optional_number("importance", "Priority hint from 0.0 to 1.0; higher makes recall more likely"),
       optional_list("caused_by", "Event ids of the parent memories, for causal chains"),
       text("actor", "claude", "Who created the memory"),
       optional_text("idempotency_key", "Deduplication key: re-submitting the same key stores nothing new"),
       output_format(), api_key()}};
  // The defaults are budget_tokens 4000 and top_k 20. tag_filter and as_of_ms are optional and
  // reach the engine unchanged.
  Signature recall_sig{
      "recall",
      {text("query", "Natural-language query"), tenant_id(),
       integer("budget_tokens", 4000, "Approximate token budget for the returned content"),
       integer("top_k", 20, "Number of raw candidates the engine rescores"),
       optional_list("tag_filter", "Only memories with these tags are considered"), output_format(),
       api_key(),
       optional_integer("as_of_ms", "Point in time in epoch milliseconds for a historical recall")}};
  return {
      {"remember", kRememberDescription, remember_sig,
       [&rt](const BoundArgs& a) { return remember(rt, a); }},
      {"recall", kRecallDescription, recall_sig, [&rt](const BoundArgs& a) { return recall(rt, a); }},
  };
}

}  // namespace velk
