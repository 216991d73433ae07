// trace_cause: the causal lineage of one memory, breadth first, backward
// through the caused_by ids each record names or forward through the
// records that name it. Every lookup and the forward scan stay in the
// caller's tenant, so another tenant's record reads as missing.
#include <deque>
#include <limits>
#include <unordered_map>
#include <unordered_set>

#include "core/errors.h"
#include "core/text_form.h"
#include "core/tree_indent.h"
#include "core/unicode.h"
#include "toolcore/families.h"
#include "toolcore/frame.h"
#include "toolcore/result_fields.h"
#include "toolcore/tool_args.h"

namespace velk {
namespace {

// A tree line shows at most the first 120 characters of a payload, as cp_slice counts them.
constexpr int64_t kPayloadHead = 120;
// The forward scan reads at most this many records of the tenant. Links held only by records past
// the scan are not seen, and a start record past it prints as NOT IN SCAN.
constexpr int64_t kScanLimit = 10000;

// Ids are texts or, in a malformed caused_by, null; a null id is kept apart
// from every text by a key no text can have.
std::string id_key(const Value& id) { return id.is_null() ? std::string("\0null", 5) : id.as_str(); }

// Refuses any id that is neither text nor null with a TypeError naming the field, before the id
// reaches id_key, which reads non-null ids as text.
Value checked_id(const Value& id, const char* what) {
  if (!id.is_null() && !id.is_str()) throw TypeError(std::string(what) + " must be str or None, got " + id.type_name());
  return id;
}

// A missing key reads as the shared empty list; a present key of any other type, null included, is
// a TypeError.
const List& id_list(const Object& record, const char* key) {
  static const List kEmpty;
  const Value* v = record.find(key);
  if (!v) return kEmpty;
  if (!v->is_list()) throw TypeError(std::string("record '") + key + "' must be a list, got " + v->type_name());
  return v->as_list();
}

// Builds a line such as indent + "[1] e2 [a,b]: " + payload head. A record without a payload shows
// an empty payload.
std::string record_line(const std::string& indent, int64_t depth, const Value& id, const Object& record) {
  const std::string tags = join_texts(id_list(record, "tags"), ",");
  std::string payload = str(field(record, "payload", ""));
  return indent + "[" + std::to_string(depth) + "] " + str(id) + " [" + tags + "]: " +
         cp_slice(payload, 0, kPayloadHead);
}

std::string missing_line(const std::string& indent, int64_t depth, const Value& id, const char* marker) {
  return indent + "[" + std::to_string(depth) + "] " + str(id) + marker;
}

// One walk: the queue of (id, depth), the visited ids and the lines.
class Walk {
 public:
  Walk(const Value& start, int64_t max_depth) : max_depth_(max_depth) { queue_.emplace_back(start, 0); }

  // Runs the walk; `visit` appends the line of one id and returns the ids to
  // queue one level deeper.
  template <typename Visit>
  void run(Visit visit) {
    while (!queue_.empty()) {
      auto [id, depth] = queue_.front();
      queue_.pop_front();
      // An id can be queued twice before its first visit, for example when two records of one
      // level name the same parent, so the visited check is repeated on pop. Depths past
      // max_depth_ are dropped here: max_depth 0 shows only the start, and a negative max_depth
      // shows nothing.
      if (visited_.count(id_key(id)) || depth > max_depth_) continue;
      visited_.insert(id_key(id));
      // Children are queued at depth + 1 behind the rest of the current level, which keeps the
      // order breadth first.
      for (const Value& next : visit(id, depth, tree_indent(depth)))
        if (!visited_.count(id_key(next))) queue_.emplace_back(next, depth + 1);
    }
  }
  void line(std::string l) { lines_.push_back(std::move(l)); }
  std::string reply(const char* empty_text, const char* direction, const Value& start, const Value& max_depth) const {
    // Lines are empty only when the start itself was skipped, as with a negative max_depth,
    // because every visit appends a line.
    if (lines_.empty()) return empty_text + str(start);
    // The depth is shown as the caller gave it, not the saturated int64 the walk used.
    return std::string("Causal chain (") + direction + ", max_depth=" + str(max_depth) + "):\n" +
           join_lines(lines_);
  }

 private:
  int64_t max_depth_;
  std::deque<std::pair<Value, int64_t>> queue_;
  std::unordered_set<std::string> visited_;
  std::vector<std::string> lines_;
};

// The record of an id in the tenant, as a mapping, or none.
std::optional<Object> lookup(StoreHandle& db, const Value& id, const std::string& tenant) {
  if (id.is_null()) return std::nullopt;  // no record has a null id
  // get_scoped asks for the id within the tenant, so another tenant's record comes back null and
  // is treated as missing.
  Value record = db.call("get_scoped", {id, tenant});
  if (record.is_null()) return std::nullopt;
  return mapping_of(record, "a record");
}

std::string trace_backward(StoreHandle& db, const Value& start, int64_t max_depth, const Value& shown_depth,
                           const std::string& tenant) {
  // The start must exist in the tenant, so only ids reached later can print as NOT FOUND.
  if (!lookup(db, start, tenant)) return "Memory " + str(start) + " not found.";
  Walk walk(start, max_depth);
  walk.run([&](const Value& id, int64_t depth, const std::string& indent) {
    List parents;
    std::optional<Object> record = lookup(db, id, tenant);
    if (!record) {
      // A caused_by id with no record in the tenant, or a null id, gets a NOT FOUND line and adds
      // no parents.
      walk.line(missing_line(indent, depth, id, " \u2014 NOT FOUND"));
      return parents;
    }
    walk.line(record_line(indent, depth, id, *record));
    // Parents are queued in caused_by order, so siblings print in that order.
    for (const Value& parent : id_list(*record, "caused_by")) parents.push_back(checked_id(parent, "a caused_by id"));
    return parents;
  });
  return walk.reply("No causal chain found for ", "backward", start, shown_depth);
}

std::string trace_forward(StoreHandle& db, const Value& start, int64_t max_depth, const Value& shown_depth,
                          const std::string& tenant) {
  if (!lookup(db, start, tenant)) return "Memory " + str(start) + " not found.";
  // Records name only their causes, so one query fetches the tenant's records, up to kScanLimit,
  // and the links are inverted in memory.
  Value scanned = db.call("query", {}, Object{{"tenant_id", tenant}, {"limit", kScanLimit}});
  std::unordered_map<std::string, Object> by_id;
  std::unordered_map<std::string, List> children;
  for (const Value& item : items_of(scanned, "the scan")) {
    Object record = mapping_of(item, "a record");
    Value id = checked_id(field(record, "event_id", ""), "an event_id");
    for (const Value& parent : id_list(record, "caused_by"))
      children[id_key(checked_id(parent, "a caused_by id"))].push_back(id);
    // A repeated event_id keeps the last record scanned. A record without an event_id is filed
    // under the empty text.
    by_id[id_key(id)] = std::move(record);
  }
  Walk walk(start, max_depth);
  walk.run([&](const Value& id, int64_t depth, const std::string& indent) {
    auto found = by_id.find(id_key(id));
    walk.line(found == by_id.end() ? missing_line(indent, depth, id, " \u2014 NOT IN SCAN")
                                   : record_line(indent, depth, id, found->second));
    auto kids = children.find(id_key(id));
    // Children come back in scan order. An id with no entry has no children and ends its branch.
    return kids == children.end() ? List{} : kids->second;
  });
  return walk.reply("No descendants found for ", "forward", start, shown_depth);
}

// Depths beyond 64 bits saturate: no walk is that deep.
int64_t depth_of(const Value& v) {
  // Small ints pass through unchanged. A big int saturates by its sign: 2^70 gives INT64_MAX,
  // while -2^70 gives INT64_MIN and so an empty walk.
  if (v.is_small_int()) return v.as_int();
  return v.as_big().digits[0] == '-' ? std::numeric_limits<int64_t>::min() : std::numeric_limits<int64_t>::max();
}

std::optional<std::string> trace_cause(Runtime& rt, const BoundArgs& a) {
  const Value& start = a["event_id"];
  // Binding has already made direction text, with "backward" as its default.
  const std::string& direction = a["direction"].as_str();
  return run_framed(rt, ToolFrame{"trace_cause", a["api_key"], std::nullopt},
                    [&](ToolCall& call) -> std::optional<std::string> {
    const std::string tenant = rt.tenant_for(a["tenant_id"]);
    const int64_t depth = depth_of(a["max_depth"]);
    if (direction == "backward") return trace_backward(call.db, start, depth, a["max_depth"], tenant);
    if (direction == "forward") return trace_forward(call.db, start, depth, a["max_depth"], tenant);
    // Any other direction, matched case-sensitively, gets this reply text rather than an error.
    return "Invalid direction: " + direction + ". Use 'backward' or 'forward'.";
  });
}

}  // namespace

std::vector<ToolSpec> trace_tools(Runtime& rt) {
  using namespace args;
  return {
      {"trace_cause",
       "Show why a memory exists or what it led to: its causal lineage as an indented tree, breadth "
       "first up to max_depth hops.\n\n"
       "direction \"backward\" follows the caused_by ids to the memory's causes; \"forward\" lists the "
       "memories that name it as a cause. The walk never leaves the tenant; tenant_id defaults to "
       "the server's configured tenant.",
       Signature{"trace_cause",
                 {text("event_id", "Event id of the memory to start from"),
                  text("direction", "backward", "\"backward\" (causes) or \"forward\" (effects)"),
                  integer("max_depth", 5, "Most hops from the start memory"), tenant_id(), api_key()},
                 NumberRefusal::InOrder},
       [&rt](const BoundArgs& a) { return trace_cause(rt, a); }},
  };
}

}  // namespace velk
