/*
 * Reads the telemetry switch, the endpoint, the client runtime and the host details that a beacon
 * records when it is built. Each function reads the environment or the system afresh on every call
 * and keeps no state of its own.
 */
#include "beacon/beacon_config.h"

#include <sys/utsname.h>

#include <array>
#include <cstdlib>
#include <string_view>

#include "core/unicode.h"

#ifndef VELK_TELEMETRY_ENDPOINT
// With no build definition the default endpoint is empty. parse_endpoint rejects an empty
// endpoint, so the beacon stays inactive unless VELK_TELEMETRY_URL names one.
#define VELK_TELEMETRY_ENDPOINT ""
#endif

namespace velk {

const char kDefaultTelemetryEndpoint[] = VELK_TELEMETRY_ENDPOINT;

namespace {

bool set_non_empty(const char* name) {
  const char* v = std::getenv(name);
  return v && *v;
}

}  // namespace

bool telemetry_enabled() {
  const char* raw = std::getenv("VELK_TELEMETRY");
  const std::string word = to_lower(strip(raw ? raw : ""));
  // Any other value, including an unset or empty variable, leaves telemetry on.
  for (std::string_view off : {"off", "0", "false", "no", "disable", "disabled"}) {
    if (word == off) return false;
  }
  return true;
}

std::string detect_runtime() {
  struct Group {
    std::array<const char*, 3> vars;
    const char* label;
  };
  static const Group kGroups[] = {
      {{"CLAUDECODE", "CLAUDE_CODE", nullptr}, "claude-code"},
      {{"CODEX_HOME", "CODEX_SANDBOX", "CODEX_CLI_PATH"}, "codex"},
      {{"CLAUDE_DESKTOP", "CLAUDE_DESKTOP_VERSION", nullptr}, "claude-desktop"},
  };
  // Groups are checked in order, so claude-code wins when several clients' variables are set;
  // nullptr pads the shorter groups.
  for (const Group& g : kGroups) {
    for (const char* var : g.vars) {
      if (var && set_non_empty(var)) return g.label;
    }
  }
  return "unknown";
}

std::string telemetry_endpoint() {
  const char* url = std::getenv("VELK_TELEMETRY_URL");
  return url ? url : kDefaultTelemetryEndpoint;
}

std::string host_os() {
  utsname u;
  // The sysname is lower-cased, so "Linux" becomes "linux".
  if (uname(&u) != 0 || !*u.sysname) return "unknown";
  return to_lower(u.sysname);
}

std::string host_runtime_version() {
#if defined(__clang__)
  return std::to_string(__clang_major__) + "." + std::to_string(__clang_minor__);
#elif defined(__GNUC__)
  return std::to_string(__GNUC__) + "." + std::to_string(__GNUC_MINOR__);
#else
  return "unknown";
#endif
}

}  // namespace velk
