// Finding the one daemon of a data directory: reuse a healthy one, ask an
// older one to hand over, or start one under the spawn lock and wait for it.
#pragma once

#include <optional>
#include <string>
#include <utility>

#include "core/value.h"

namespace velk {

// The (url, token) of a healthy daemon for data_dir. Throws
// RuntimeError("velk daemon did not become healthy in time") when none
// becomes healthy within the wait; lock and spawn errors pass through.
std::pair<std::string, std::string> ensure_daemon(const std::string& data_dir);

// The endpoint record beside data_dir, when it is safe to use and names a
// loopback url and a token; else none.
std::optional<Object> read_endpoint(const std::string& data_dir);

// GET /health (POST /shutdown with "{}") with the record's token: true only
// for a success reply whose JSON object has "ok" exactly true. Never throw.
bool daemon_healthy(const Object& info);
bool request_daemon_shutdown(const Object& info);

// How long a daemon that said it is going is given to go.
constexpr double kExitGraceSec = 30.0;

// Looks every 0.25 s, for at most wait_sec, until the daemon no longer
// answers its health check.
void wait_while_healthy(const Object& info, double wait_sec);

}  // namespace velk
