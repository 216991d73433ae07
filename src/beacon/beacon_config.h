// What a beacon learns from its build and its environment when it is built.
#pragma once

#include <optional>
#include <string>

namespace velk {

// The build's telemetry events endpoint; empty unless the build names one.
extern const char kDefaultTelemetryEndpoint[];
constexpr double kHeartbeatIntervalS = 86400;
constexpr int kSendTimeoutS = 2;

// False exactly when VELK_TELEMETRY, trimmed and lower-cased, is one of
// off, 0, false, no, disable, disabled.
bool telemetry_enabled();

// The MCP client that started the server: "claude-code", "codex",
// "claude-desktop" or "unknown", from which client variables are non-empty.
std::string detect_runtime();

// VELK_TELEMETRY_URL when present (even empty), else the build's endpoint.
std::string telemetry_endpoint();

// The lower-case operating system name ("linux"); "unknown" when the
// system reports none.
std::string host_os();

// Major and minor version of the C++ toolchain the server was built with.
std::string host_runtime_version();

}  // namespace velk
