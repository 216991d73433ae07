/*
 * Maps each governance Kind to its reserved tag and payload kind name, and provides the checks the
 * governance operations run on caller input before anything is stored. The JSON readers build on
 * one another: parse_policy_argument calls parse_object_argument, which calls parse_argument, and
 * each failure becomes a ValueError naming the argument. repack joins an unpacked hybrid time into
 * one packed integer. PayloadCache holds parsed payloads under one mutex; callers try find first,
 * and on a miss parse the payload and hand it to keep.
 */
#include "engine/governance_records.h"

#include <cmath>

#include "core/errors.h"
#include "core/json.h"
#include "engine/ids_and_clock.h"

namespace velk::governance {
namespace {

struct KindNames {
  Kind kind;
  const char* tag;
  const char* name;
};

// Indexed by the Kind's integer value, so the rows must follow the enum's order; a row out of
// place would give a kind another kind's strings.
constexpr KindNames kKinds[] = {
    {Kind::Intention, "velk:intention", "prospective_intention"},
    {Kind::IntentionTransition, "velk:intention-transition", "intention_transition"},
    {Kind::RetentionChange, "velk:retention-change", "retention_change"},
    {Kind::Proposal, "velk:adaptation-proposal", "adaptation_proposal"},
    {Kind::Decision, "velk:adaptation-decision", "adaptation_decision"},
    {Kind::Hypothesis, "velk:hypothesis", "hypothesis"},
    {Kind::Resolution, "velk:hypothesis-resolution", "hypothesis_resolution"},
};

// Relies on k being one of the seven enumerators; the cast picks the row directly.
const KindNames& names(Kind k) { return kKinds[static_cast<int>(k)]; }

}  // namespace

const char* tag_of(Kind k) { return names(k).tag; }
const char* name_of(Kind k) { return names(k).name; }

// Linear scan of the seven reserved tags with exact string equality; gc_sweep calls it for every
// tag of every record it judges.
bool is_governance_tag(std::string_view tag) {
  for (const KindNames& k : kKinds)
    if (tag == k.tag) return true;
  return false;
}

Value parse_argument(std::string_view text, const char* argument) {
  try {
    return parse_json(text);
  } catch (const Error& e) {
    throw ValueError(std::string(argument) + " is not valid JSON: " + e.message());
  }
}

Object parse_object_argument(std::string_view text, const char* argument) {
  Value v = parse_argument(text, argument);
  if (!v.is_object())
    throw ValueError(std::string(argument) + " must be a JSON object, got " + v.type_name());
  return std::move(v.as_object());
}

Object parse_policy_argument(const std::optional<std::string>& text, const char* argument) {
  // An absent text and an empty one both give an empty object, so no overrides apply; any other
  // text must parse to an object.
  if (!text || text->empty()) return Object{};
  return parse_object_argument(*text, argument);
}

double policy_number(const Value& v, const char* argument, const std::string& key) {
  // Rejects NaN and infinities as well as non-numbers; the message shows the offending value as
  // JSON.
  if (!v.is_number() || !std::isfinite(v.as_double()))
    throw ValueError(std::string(argument) + ": '" + key + "' must be a finite number, got " + to_json(v));
  return v.as_double();
}

void check_policy_keys(const Object& policy, const char* argument, const std::vector<const char*>& known) {
  for (const auto& [key, value] : policy) {
    // The first unknown key throws, and its message lists every known key, comma-separated; an
    // empty policy always passes.
    bool ok = false;
    for (const char* k : known) ok = ok || key == k;
    if (ok) continue;
    std::string list;
    for (const char* k : known) list += (list.empty() ? "" : ", ") + std::string(k);
    throw ValueError(std::string(argument) + ": unknown key '" + key + "' (known: " + list + ")");
  }
}

void check_confidence(const std::optional<double>& confidence) {
  // A negated range test, so a NaN confidence, which fails both comparisons, is rejected too.
  if (confidence && !(*confidence >= 0.0 && *confidence <= 1.0))
    throw ValueError("confidence must lie between 0.0 and 1.0, got " + format_float(*confidence));
}

std::optional<int64_t> repack(const Value& unpacked, const std::string& field) {
  if (unpacked.is_null()) return std::nullopt;
  // Example: {"wall_ms": 1000, "logical": 5} gives 1000 * 65536 + 5 = 65536005.
  const Value* wall = unpacked.get("wall_ms");
  const Value* logical = unpacked.get("logical");
  if (!wall || !logical || !wall->is_small_int() || !logical->is_small_int() || logical->as_int() < 0 ||
      logical->as_int() > 0xFFFF)
    throw ValueError(field + " must be null or {\"wall_ms\": <int>, \"logical\": <0..65535>}");
  int64_t shifted = 0;
  if (__builtin_mul_overflow(wall->as_int(), int64_t{1} << 16, &shifted))
    throw ValueError(field + " lies outside the 64-bit packed range");
  // The addition cannot overflow: shifted is a multiple of 65536 and logical stays below 65536.
  return shifted + logical->as_int();
}

int64_t packed_now() { return hlc_pack(wall_clock_ms(), 0); }

std::shared_ptr<const Object> PayloadCache::find(uint32_t seq, const std::string& event_id) {
  std::lock_guard<std::mutex> lock(mu_);
  // A hit needs both seq and event id to match; an entry left from a record that once held this
  // seq yields null.
  auto it = by_seq_.find(seq);
  return it == by_seq_.end() || it->second.event_id != event_id ? nullptr : it->second.payload;
}

std::shared_ptr<const Object> PayloadCache::keep(uint32_t seq, const std::string& event_id, Object payload) {
  auto shared = std::make_shared<const Object>(std::move(payload));
  std::lock_guard<std::mutex> lock(mu_);
  // For an uncached seq, operator[] inserts a default entry, which the assignment below fills.
  Entry& entry = by_seq_[seq];
  // Two readers may parse the same record at once: the first one kept wins,
  // so a payload handed out is never dropped while its record stands.
  if (entry.event_id == event_id) return entry.payload;
  // A different event id means the seq now names another record, so its entry is overwritten;
  // pointers already handed out stay valid through their shared_ptr.
  entry = Entry{event_id, shared};
  return shared;
}

}  // namespace velk::governance
