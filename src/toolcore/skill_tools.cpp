// save_skill, recall_skill and list_skills: reusable procedures kept as
// artifact memories tagged "skill", found again by the engine's skill recall.
#include "core/errors.h"
#include "core/json.h"
#include "core/text_form.h"
#include "core/unicode.h"
#include "engine/engine_errors.h"
#include "toolcore/families.h"
#include "toolcore/frame.h"
#include "toolcore/records.h"
#include "toolcore/tool_args.h"

namespace velk {
namespace {

// Saves skills as artifact memories whose JSON payload wraps the arguments under a "skill" key,
// then reads them back through the engine's recall_skills call and renders them as numbered text
// or JSON. Each tool resolves its tenant first, then hands run_framed a ToolFrame holding the api
// key and the starting meta, together with a body. The body gets a ToolCall whose db runs engine
// calls and whose meta collects usage fields. Saving sends "skill:<name>" as the idempotency key,
// and an idempotency conflict is rethrown with advice to supersede. Recall and listing share
// shown(), which decodes each payload and falls back to raw text when it finds no skill object.
constexpr int64_t kShownPatternChars = 200;
constexpr int64_t kShownPayloadChars = 200;
// The listing cuts harder than recall does, because it has one line per skill: a description of at
// most 100 characters, or a raw payload of at most 120.
constexpr int64_t kListedDescriptionChars = 100;
constexpr int64_t kListedPayloadChars = 120;
constexpr size_t kShownExamples = 3;
// A fixed budget for list_skills, whose query text is fixed too, so its limit argument only trims
// what comes back.
constexpr int64_t kListBudget = 8000;

// Name and description are always kept. An optional field is kept only when given: examples must
// be truthy, so an empty list is dropped, while the others only need to be non-null, so an empty
// pattern string is stored. For example, examples [] and pattern "" give a skill with a pattern
// key but no examples key.
Object skill_payload(const BoundArgs& a) {
  Object skill{{"name", a["name"]}, {"description", a["description"]}};
  for (const char* key : {"pattern", "language", "examples", "source"}) {
    const Value& v = a[key];
    const bool given = std::string_view(key) == "examples" ? v.truthy() : !v.is_null();
    if (given) skill.set(key, v);
  }
  return Object{{"skill", std::move(skill)}};
}

// "skill" always comes first, and the caller's tags follow in their own order with repeats
// removed, including a second "skill". For example, ["b","skill","b"] gives ["skill","b"].
List merged_tags(const Value& tags) {
  List out{Value("skill")};
  for (const Value& tag : rows_of(tags))
    if (std::find(out.begin(), out.end(), tag) == out.end()) out.push_back(tag);
  return out;
}

// The engine refuses a skill name reused with other content; say what to do.
Error name_taken(const std::string& name, const Error& e) {
  // Keeps the engine's error name, so code that matches on it still sees the idempotency conflict,
  // and embeds the engine's message.
  return Error(e.name(), "Skill '" + name + "' already exists with different content (" + e.message() +
                             "). Choose a new name, or save the new version under a new name and supersede "
                             "the old skill with supersede(old_event_id, new_event_id).");
}

// Writes one workspace artifact memory per call. payload_tokens starts at 0 in the frame's meta
// and is set only after the write succeeds.
std::optional<std::string> save_skill(Runtime& rt, const BoundArgs& a) {
  const std::string tenant = rt.tenant_for(a["tenant_id"]);
  const std::string& name = a["name"].as_str();
  ToolFrame frame{"save_skill", a["api_key"], Object{{"tenant", tenant}, {"payload_tokens", 0}}};
  return run_framed(rt, frame, [&](ToolCall& call) -> std::optional<std::string> {
    const std::string payload = to_json(skill_payload(a));
    const Value& caused_by = a["caused_by"];
    Value event_id;
    try {
      // caused_by is sent as an empty list whenever it is not truthy, so null and [] reach the
      // engine alike. importance is sent as a double.
      event_id = call.db.call("write", {},
                              Object{{"tenant_id", tenant},
                                     {"scope", "workspace"},
                                     {"mem_type", "artifact"},
                                     {"payload", payload},
                                     {"tags", merged_tags(a["tags"])},
                                     {"caused_by", caused_by.truthy() ? caused_by : Value(List{})},
                                     {"importance_hint", a["importance"].as_double()},
                                     {"actor", "claude"},
                                     {"idempotency_key", "skill:" + name}});
    } catch (const Error& e) {
      // Only the idempotency conflict is rewritten; any other engine error propagates unchanged
      // through the bare rethrow.
      if (e.name() == engine_error::kIdempotencyConflict) throw name_taken(name, e);
      throw;
    }
    // A rough token count: a quarter of the payload's character count, rounded down, so a
    // 203-character payload records 50.
    call.meta.set("payload_tokens", static_cast<int64_t>(cp_length(payload) / 4));
    return "Saved skill '" + name + "': " + str(event_id);
  });
}

// A missing score, or a score of any non-numeric, non-boolean type, reads as 0.0, so the head and
// the top-score comparison never fail on an odd record.
double score_of(const Value& record) {
  const Value* v = record.get("score");
  return v && (v->is_number() || v->is_bool()) ? v->as_double() : 0.0;
}

// One record as the skill renderings read it.
struct ShownRecord {
  Value payload;  // as stored: normally the JSON text
  // str() of the payload, used both for the raw fallback line and for token counts.
  std::string payload_text;
  std::string event_id;
  std::string head;  // "<n>. [<score>]<marker> "
  Value skill;       // the payload's "skill" object when it has a set one; else null
};

// number is the 1-based position shown in the head. A text payload is parsed as JSON, and text
// that fails to parse becomes an empty object, so that record falls back to the raw line instead
// of failing the whole reply. A non-text payload is searched as it is.
ShownRecord shown(const Value& record, size_t number) {
  ShownRecord r;
  r.payload = field_or(record, "payload", "{}");
  r.payload_text = str(r.payload);
  // A record without an event_id shows "?".
  r.event_id = field_text(record, "event_id", "?");
  const bool pinned = field_or(record, "pinned", false).truthy();
  // For example, the second record with score 0.5 and pinned true gives "2. [0.50] [PINNED] ".
  r.head = std::to_string(number) + ". [" + fixed(score_of(record), 2) + "]" + (pinned ? " [PINNED]" : "") + " ";
  Value decoded = r.payload;
  if (decoded.is_str()) {
    try {
      decoded = parse_json(decoded.as_str());
    } catch (const Error&) {
      decoded = Object{};
    }
  }
  const Value* skill = decoded.get("skill");
  // A skill value that is empty or not an object leaves skill null, and the callers then choose
  // the raw-payload rendering.
  if (skill && skill->is_object() && skill->truthy()) r.skill = *skill;
  return r;
}

// Takes at most the first three examples, joined by "; ", so [a,b,c,d] gives "a; b; c".
std::string joined_examples(const Value& examples) {
  std::string out;
  const List& items = rows_of(examples);
  for (size_t i = 0; i < items.size() && i < kShownExamples; ++i) out += (i ? "; " : "") + str(items[i]);
  return out;
}

// Order of lines: the head with the name ("unnamed" when missing), the indented description, a
// pattern line cut to 200 characters with the language in parentheses when that is truthy, an
// examples line, and the id.
void add_skill_lines(std::vector<std::string>& lines, const ShownRecord& r) {
  const Value& skill = r.skill;
  lines.push_back(r.head + field_text(skill, "name", "unnamed"));
  lines.push_back("   " + field_text(skill, "description", ""));
  if (field_or(skill, "pattern", Value()).truthy()) {
    const Value language = field_or(skill, "language", Value());
    lines.push_back("   Pattern" + (language.truthy() ? " (" + str(language) + ")" : std::string()) + ": " +
                    cp_slice(field_text(skill, "pattern", ""), 0, kShownPatternChars));
  }
  const Value examples = field_or(skill, "examples", Value());
  if (examples.truthy()) lines.push_back("   Examples: " + joined_examples(examples));
  lines.push_back("   id=" + r.event_id);
}

// Newlines go only between lines, with none trailing; an empty vector gives "".
std::string joined_lines(const std::vector<std::string>& lines) {
  std::string out;
  for (size_t i = 0; i < lines.size(); ++i) out += (i ? "\n" : "") + lines[i];
  return out;
}

// query and budget_tokens are passed through unchanged. result_count is set before the format is
// chosen, so meta carries it for empty and JSON replies too.
std::optional<std::string> recall_skill(Runtime& rt, const BoundArgs& a) {
  const std::string tenant = rt.tenant_for(a["tenant_id"]);
  return run_framed(rt, ToolFrame{"recall_skill", a["api_key"], tenant_meta(rt, a["tenant_id"])},
                    [&](ToolCall& call) -> std::optional<std::string> {
    Value answer = call.db.call("recall_skills", {},
                                Object{{"query", a["query"]}, {"tenant_id", tenant},
                                       {"budget_tokens", a["budget_tokens"]}});
    const List& records = rows_of(answer);
    call.meta.set("result_count", static_cast<int64_t>(records.size()));
    const bool json = wants_json(a["output_format"]);
    // In JSON form, an empty result is still a records_reply with no elements, not the plain-text
    // message.
    if (records.empty()) return json ? records_reply({}) : "No matching skills found.";
    if (json) {
      List elements;
      for (const Value& record : records) elements.push_back(ranked_element(record));
      return records_reply(elements);
    }
    std::vector<std::string> lines;
    // tokens and top_score are set only on the text path; JSON replies leave them out of meta.
    int64_t tokens = 0;
    Value top_score = 0.0;
    for (size_t i = 0; i < records.size(); ++i) {
      const ShownRecord r = shown(records[i], i + 1);
      if (r.skill.is_null())
        lines.push_back(r.head + cp_slice(r.payload_text, 0, kShownPayloadChars) + "\n   id=" + r.event_id);
      else
        add_skill_lines(lines, r);
      // The estimate counts the whole payload text, not the shortened lines that are shown.
      tokens += static_cast<int64_t>(cp_length(r.payload_text) / 4);
      const double score = score_of(records[i]);
      // The comparison uses score_of but stores the record's own score value, so meta keeps its
      // original type. Because the start is 0.0, scores that are all zero or negative leave
      // top_score at 0.0.
      if (score > top_score.as_double()) top_score = field_or(records[i], "score", 0.0);
    }
    call.meta.set("tokens", tokens);
    call.meta.set("top_score", top_score);
    return joined_lines(lines);
  });
}

// Keeps the first limit records in the engine's order. The header counts the records listed, not
// all those returned.
std::optional<std::string> list_skills(Runtime& rt, const BoundArgs& a) {
  const std::string tenant = rt.tenant_for(a["tenant_id"]);
  return run_framed(rt, ToolFrame{"list_skills", a["api_key"], tenant_meta(rt, a["tenant_id"])},
                    [&](ToolCall& call) -> std::optional<std::string> {
    Value answer = call.db.call("recall_skills", {},
                                Object{{"query", "list all skills"}, {"tenant_id", tenant},
                                       {"budget_tokens", kListBudget}});
    const List& records = rows_of(answer);
    // This is checked before the limit is applied, so a limit of 0 with skills saved gives "Skills
    // (0 found):" and no entries, not this message.
    if (records.empty()) return "No skills saved yet.";
    // A negative limit lists nothing, as 0 does.
    const List listed = head(records, std::max<int64_t>(0, count_of(a["limit"])));
    std::vector<std::string> lines = {"Skills (" + std::to_string(listed.size()) + " found):"};
    for (size_t i = 0; i < listed.size(); ++i) {
      const ShownRecord r = shown(listed[i], i + 1);
      if (r.skill.is_null())
        lines.push_back("  " + r.head + cp_slice(r.payload_text, 0, kListedPayloadChars));
      else
        lines.push_back("  " + r.head + field_text(r.skill, "name", "unnamed") + " \u2014 " +
                        cp_slice(field_text(r.skill, "description", ""), 0, kListedDescriptionChars));
      // Each entry takes two lines: the head with the name and shortened description (or the raw
      // payload), then the id indented beneath it.
      lines.push_back("     id=" + r.event_id);
    }
    return joined_lines(lines);
  });
}

}  // namespace

// Each handler captures rt by reference, so the Runtime must outlive the returned specs. Each
// tool's description text must agree with its signature's argument names.
std::vector<ToolSpec> skill_tools(Runtime& rt) {
  using namespace args;
  Signature save_sig{
      "save_skill",
      {text("name", "Short name of the skill; saving the same name and content again returns the same id"),
       text("description", "What the skill does and when to use it"),
       optional_text("pattern", "A code pattern or template"),
       optional_text("language", "The programming language"),
       optional_list("examples", "Usage examples"),
       optional_text("source", "Where the skill was learned: a file path or an address"),
       optional_list("tags", "Tags, merged with the tag \"skill\""), tenant_id(),
       number("importance", 0.9, "Priority from 0.0 to 1.0; 0.9 protects from garbage collection without pinning"),
       optional_list("caused_by", "Event ids of the parent memories, for the causal chain"), api_key()}};
  Signature recall_sig{
      "recall_skill",
      {text("query", "Natural-language query"), tenant_id(),
       integer("budget_tokens", 2000, "Approximate token budget for the returned content"), output_format(),
       api_key()}};
  Signature list_sig{"list_skills",
                     {tenant_id(), integer("limit", 50, "Largest number of skills listed"), api_key()}};
  return {
      {"save_skill",
       "Store a reusable skill or coding pattern in VELK.\n\n"
       "Skills are durable artifacts that garbage collection does not remove. Saving a skill of the "
       "same name and content again returns the same event id; other content under a used name is "
       "refused (choose a new name, or supersede the old skill). tags are merged with the tag "
       "\"skill\"; importance is a priority from 0.0 to 1.0; caused_by holds parent event ids for the "
       "causal chain.",
       save_sig, [&rt](const BoundArgs& a) { return save_skill(rt, a); }},
      {"recall_skill",
       "Recall skills matching a natural language query.\n\n"
       "Composite-scored recall restricted to skills, with pinned records included; budget_tokens is "
       "the approximate token budget of the returned content; output_format \"json\" gives structured "
       "output.",
       recall_sig, [&rt](const BoundArgs& a) { return recall_skill(rt, a); }},
      {"list_skills",
       "List all saved skills ranked by composite score.\n\n"
       "A compact summary of each skill; limit is the largest number of skills listed; use "
       "recall_skill for the detailed lookup.",
       list_sig, [&rt](const BoundArgs& a) { return list_skills(rt, a); }},
  };
}

}  // namespace velk
