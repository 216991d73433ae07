/*
 * Checks tool arguments against the bounds in validators.h. A limit is clamped into range, while
 * out-of-range hours, snapshot ids and names throw ValueError. Lengths are counted in characters
 * with cp_length.
 */
#include "toolcore/validators.h"

#include <algorithm>
#include <regex>

#include "core/errors.h"
#include "core/unicode.h"

namespace velk {

int64_t validate_limit(int64_t limit) { return std::clamp<int64_t>(limit, 1, kMaxLimit); }

int64_t validate_hours(int64_t hours) {
  if (hours < 1 || hours > kMaxHours) throw ValueError("hours must be 1-" + std::to_string(kMaxHours));
  return hours;
}

const std::string& validate_snapshot_id(const std::string& snapshot_id) {
  // An id must end at its last digit or hyphen: a trailing line feed fails.
  static const std::regex pattern(kSnapshotIdPattern, std::regex::ECMAScript | std::regex::icase);
  // With icase the prefix matches in any case too, so "SNAP-AB" passes.
  if (!std::regex_match(snapshot_id, pattern) || cp_length(snapshot_id) > kMaxNameLen)
    throw ValueError("Invalid snapshot_id format");
  return snapshot_id;
}

const std::string& validate_name(const std::string& name, const std::string& label) {
  if (cp_length(name) > kMaxNameLen)
    throw ValueError(label + " must be <= " + std::to_string(kMaxNameLen) + " chars");
  return name;
}

}  // namespace velk
