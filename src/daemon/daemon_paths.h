// What both sides of the daemon meeting share: the time limits, the files
// kept beside a data directory, and the version text with its ordering.
#pragma once

#include <optional>
#include <string>
#include <vector>

#include "core/value.h"

namespace velk {

constexpr double kSpawnWaitSec = 12.0;        // every caller's wait for a healthy daemon
// ... and how long it waits on while the store's daemon is alive and still
// opening the store (a large store opened cold takes longer than the above).
constexpr double kOpeningWaitSec = 300.0;
constexpr double kSpawnLockStaleSec = 30.0;   // a spawn lock older than this is abandoned
constexpr double kHealthTimeoutSec = 1.5;     // one /health or /shutdown request
constexpr double kRpcTimeoutSec = 60.0;       // one /rpc request
constexpr double kIdleDefaultSec = 900.0;     // daemon idle limit when not configured
constexpr double kIdlePollSec = 30.0;         // period of the daemon's idle watchdog

// The status of an RPC that an exiting daemon turned away before running it.
constexpr int kShuttingDownStatus = 503;

// Repeated separators, "." components and a trailing separator dropped, so
// the last component is the directory's own name. ".." is kept as written.
std::string normalise_path(const std::string& path);

// The store path the daemon opens: expanded, then normalised.
std::string daemon_store_path(const std::string& data_dir);

// The data directory as one absolute name (symbolic links resolved as far
// as the path exists), so that two texts naming one store compare equal.
// A daemon's health reply names its store so, and a client uses a daemon
// only when that name is the one it resolves for its own data directory.
std::string resolve_data_dir(const std::string& data_dir);

// The three files beside the data directory, named from its resolved path:
// every name of one store (through a symbolic link, relative to another
// directory, with "~") finds the same files, and so the same daemon.
std::string endpoint_file_path(const std::string& data_dir);  // <dir>.daemon.json
std::string spawn_lock_path(const std::string& data_dir);     // <dir>.daemon.spawnlock
std::string daemon_log_path(const std::string& data_dir);     // <parent>/daemon.log

// This build's version text: dotted integers, or "unknown".
std::string pkg_version();

// Whether a daemon of this version keeps the replies of store-changing
// calls under their request ids, so that a call whose reply was lost may
// be sent to it again (versions from 0.2.0 on).
bool understands_request_ids(const Value& version);

// One dotted piece as a signed decimal integer of any size, normalised so
// that pieces compare by sign, length and digits.
struct VersionPiece {
  bool negative = false;
  std::string digits;  // no leading zeros; "0" for zero
};
using VersionNumber = std::vector<VersionPiece>;

// The version number of a text (a non-text value is read in its text form),
// or none when any piece is not an integer.
std::optional<VersionNumber> version_tuple(const Value& version);

// Element by element from the left; a longer number that the shorter one
// prefixes is the greater.
int compare_versions(const VersionNumber& a, const VersionNumber& b);

}  // namespace velk
