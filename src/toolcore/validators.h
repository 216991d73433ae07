// Bounds shared by the tools that take counts, time windows, names and
// snapshot ids. Each validator returns the value to use or throws a
// ValueError with a fixed message; argument types are settled by binding.
#pragma once

#include <cstdint>
#include <string>

namespace velk {

constexpr int64_t kMaxLimit = 10000;
constexpr int64_t kMaxHours = 8760;
constexpr size_t kMaxNameLen = 256;   // characters, not bytes
constexpr size_t kMaxDescLen = 1024;  // characters, not bytes
// Snapshot ids: "snap-" then hexadecimal digits and hyphens, any case.
constexpr const char* kSnapshotIdPattern = "^snap-[0-9a-f-]+$";

// Clamped to 1 ... kMaxLimit; never throws.
int64_t validate_limit(int64_t limit);
// "hours must be 1-8760" outside 1 ... kMaxHours.
int64_t validate_hours(int64_t hours);
// "Invalid snapshot_id format" unless the whole id matches the pattern
// and is at most kMaxNameLen characters long.
const std::string& validate_snapshot_id(const std::string& snapshot_id);
// "<label> must be <= 256 chars" for a longer name; the empty name passes.
const std::string& validate_name(const std::string& name, const std::string& label = "name");

}  // namespace velk
