// The records of agent governance. Intentions and their transitions,
// retention changes, adaptation proposals and decisions, hypotheses and
// their resolutions are ordinary records of the tenant's log, written by
// the one write path (chain-hashed, idempotency keys honoured) and marked by
// a reserved tag together with the "kind" member of their JSON payload. A
// state is never stored beside them: it is read back from the live records
// that name the subject in caused_by, so whatever removes or restores
// records (forget, rollback, import) moves the state with them.
#pragma once

#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "core/value.h"

namespace velk::governance {

enum class Kind {
  Intention,
  IntentionTransition,
  RetentionChange,
  Proposal,
  Decision,
  Hypothesis,
  Resolution,
};

const char* tag_of(Kind k);   // "velk:intention", ...
const char* name_of(Kind k);  // the payload's "kind": "prospective_intention", ...
// Whether the tag is one of the reserved governance tags.
bool is_governance_tag(std::string_view tag);

// A JSON argument read with the depth-limited reader. A malformed text is a
// ValueError naming the argument, raised before anything is stored.
Value parse_argument(std::string_view text, const char* argument);
// The same, for an argument that must hold a JSON object.
Object parse_object_argument(std::string_view text, const char* argument);
// An optional policy argument: null and "" mean no overrides.
Object parse_policy_argument(const std::optional<std::string>& text, const char* argument);

// A number from a policy object; ValueError naming the argument and key
// when it is not a finite number.
double policy_number(const Value& v, const char* argument, const std::string& key);
// ValueError unless every key of `policy` is one of `known`.
void check_policy_keys(const Object& policy, const char* argument, const std::vector<const char*>& known);

// ValueError unless the confidence is absent or within 0.0 to 1.0.
void check_confidence(const std::optional<double>& confidence);

// "wall_ms * 2^16 + logical" of an unpacked time, or ValueError naming
// `field` when it is not such a pair or leaves the 64-bit range.
std::optional<int64_t> repack(const Value& unpacked, const std::string& field);

// The packed time of the wall clock now, logical 0.
int64_t packed_now();

// Parsed payloads of governance records by sequence number, each checked
// against its event id (a record's payload never changes, and a sequence
// number that comes back after a rollback names another record), so
// listings do not parse the log on every call.
class PayloadCache {
 public:
  std::shared_ptr<const Object> find(uint32_t seq, const std::string& event_id);
  std::shared_ptr<const Object> keep(uint32_t seq, const std::string& event_id, Object payload);

 private:
  struct Entry {
    std::string event_id;
    std::shared_ptr<const Object> payload;
  };
  std::mutex mu_;
  std::unordered_map<uint32_t, Entry> by_seq_;
};

}  // namespace velk::governance
