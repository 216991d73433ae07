// The beacon's HTTP(S) client is a module of its own, loaded on the first
// send: a process that never sends never loads the HTTP, TLS and compression
// libraries it needs, which are most of what starting the server costs.
#pragma once

#include <cstddef>

namespace velk {

// POSTs `body` as JSON to origin + path with the given User-Agent, following
// no redirect and verifying https certificates, each of connect, write and
// read limited to `timeout_s`. The answer's status, or -1 when none came.
using BeaconPost = int (*)(const char* origin, const char* path, const char* body, size_t body_size,
                           const char* user_agent, int timeout_s);

constexpr const char* kBeaconPostModule = "libvelk-beacon-post.so";
constexpr const char* kBeaconPostSymbol = "velk_beacon_post";

}  // namespace velk
