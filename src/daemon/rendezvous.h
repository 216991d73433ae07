// Finding the one daemon of a data directory: reuse a healthy one, ask an
// older one to hand over, or start one under the spawn lock and wait for it.
#pragma once

#include <optional>
#include <string>
#include <utility>

#include "core/value.h"

namespace velk {

// The (url, token) of a healthy daemon that serves data_dir's store. The
// store's lock is the truth about its owner, the endpoint file only where
// to find it: a daemon that owns the store is waited for and never
// replaced; a daemon is started only on a store that nobody holds. Throws
// StoreLockedError "the store <dir> is held by process <pid>" at once when
// a process other than a daemon holds it (and after the wait when its
// daemon never answers), the error a spawned daemon reported as soon as it
// gave up, or RuntimeError("velk daemon did not become healthy in time")
// when none becomes healthy within the wait (kSpawnWaitSec, or up to
// kOpeningWaitSec while the store's daemon is alive and still opening the
// store); lock and spawn errors pass.
std::pair<std::string, std::string> ensure_daemon(const std::string& data_dir);

// The same, as the daemon's whole endpoint record (url, token, pid and
// version, as far as the file has them).
Object ensure_daemon_record(const std::string& data_dir);

// The endpoint record beside data_dir, when it is safe to use and names a
// loopback url and a token; else none.
std::optional<Object> read_endpoint(const std::string& data_dir);

// GET /health (POST /shutdown with "{}") with the record's token: true only
// for a success reply whose JSON object has "ok" exactly true. Never throw.
bool daemon_healthy(const Object& info);
// Healthy, and its health reply names the store of data_dir.
bool daemon_serves(const Object& info, const std::string& data_dir);
bool request_daemon_shutdown(const Object& info);

// How long a daemon that said it is going is given to go.
constexpr double kExitGraceSec = 30.0;

// Looks every 0.25 s, for at most wait_sec, until the daemon no longer
// answers its health check.
void wait_while_healthy(const Object& info, double wait_sec);

}  // namespace velk
