// The beacon's settings from the environment, its event body and its
// endpoint parsing.
#include <gtest/gtest.h>

#include <regex>

#include "beacon/beacon.h"
#include "beacon/beacon_config.h"
#include "beacon/beacon_event.h"
#include "beacon/beacon_send.h"
#include "beacon_fixture.h"

namespace velk {
namespace {

using beacon_test::BeaconEnvTest;
using ConfigTest = BeaconEnvTest;

// Values are trimmed and compared without case against the off words. Unset, empty and
// unrecognised values such as "nope" leave telemetry on.
TEST_F(ConfigTest, OptOutWords) {
  const struct {
    const char* value;  // nullptr: unset
    bool enabled;
  } cases[] = {{nullptr, true}, {"", true},      {"true", true},       {"1", true},     {"on", true},
               {"off", false},  {"OFF", false},  {"  Disabled\t", false}, {"0", false}, {"no", false},
               {"false", false}, {"disable", false}, {"nope", true}};
  for (const auto& c : cases) {
    if (c.value) setenv("VELK_TELEMETRY", c.value, 1);
    else unsetenv("VELK_TELEMETRY");
    EXPECT_EQ(telemetry_enabled(), c.enabled) << (c.value ? c.value : "(unset)");
  }
}

// Any non-empty value counts, even "0", and empty values are ignored. The claude-code variables
// are checked before codex, and codex before claude-desktop. So CLAUDE_DESKTOP next to CODEX_HOME
// gives codex.
TEST_F(ConfigTest, ClientDetectionTakesTheFirstGroupWithAValue) {
  const struct {
    std::vector<std::pair<const char*, const char*>> vars;
    const char* label;
  } cases[] = {
      {{}, "unknown"},
      {{{"CLAUDECODE", "0"}}, "claude-code"},
      {{{"CLAUDE_DESKTOP", "1"}, {"CODEX_HOME", "/x"}}, "codex"},
      {{{"CLAUDE_DESKTOP_VERSION", "2"}}, "claude-desktop"},
      {{{"CLAUDECODE", ""}, {"CODEX_SANDBOX", ""}, {"CLAUDE_DESKTOP", ""}}, "unknown"},
      {{{"CODEX_CLI_PATH", "/c"}, {"CLAUDE_CODE", "1"}}, "claude-code"},
  };
  for (const auto& c : cases) {
    for (const char* v : kVars) unsetenv(v);
    for (const auto& [name, value] : c.vars) setenv(name, value, 1);
    EXPECT_EQ(detect_runtime(), c.label);
  }
}

// An empty variable still overrides the default. A Beacon reads the endpoint when it is
// constructed, so changing the variable afterwards has no effect on it.
TEST_F(ConfigTest, EndpointComesFromTheVariableWheneverItIsPresent) {
  EXPECT_EQ(telemetry_endpoint(), kDefaultTelemetryEndpoint);
  setenv("VELK_TELEMETRY_URL", "", 1);
  EXPECT_EQ(telemetry_endpoint(), "");
  setenv("VELK_TELEMETRY_URL", "http://127.0.0.1:9/_functions/events", 1);
  Beacon b("id");
  EXPECT_EQ(b.endpoint(), "http://127.0.0.1:9/_functions/events");
  setenv("VELK_TELEMETRY_URL", "", 1);  // fixed at construction
  EXPECT_EQ(b.endpoint(), "http://127.0.0.1:9/_functions/events");
  EXPECT_TRUE(b.active());
}

TEST_F(ConfigTest, IdentityOfABeacon) {
  setenv("CODEX_HOME", "/somewhere", 1);
  Beacon b("abc");
  EXPECT_EQ(b.identity().install_id, "abc");
  EXPECT_EQ(b.identity().version, VELK_VERSION);
  EXPECT_EQ(b.identity().runtime, "codex");
  EXPECT_EQ(b.identity().os, "linux");
  // py is a major.minor version string.
  EXPECT_TRUE(std::regex_match(b.identity().py, std::regex("[0-9]+\\.[0-9]+")));
}

TEST(BeaconEventTest, BodyIsByteExact) {
  const BeaconIdentity who{"abc", "0.1.0", "codex", "linux", "12.2"};
  EXPECT_EQ(beacon_event_body(who, "activation", 1700000000.25049, Object{}),
            R"({"install_id": "abc", "event": "activation", "ts": 1700000000.25, "version": "0.1.0", )"
            R"("runtime": "codex", "os": "linux", "py": "12.2"})");
  const Object props{{"calls", 3}, {"event", "x"}, {"tiny", 1e-05}, {"big", 1e16}, {"ratio", 2.0}, {"n", "\xc3\xa9"}};
  EXPECT_EQ(beacon_event_body(who, "heartbeat", 12.0004, props),
            R"({"install_id": "abc", "event": "x", "ts": 12.0, "version": "0.1.0", "runtime": "codex", )"
            R"("os": "linux", "py": "12.2", "calls": 3, "tiny": 1e-05, "big": 1e+16, "ratio": 2.0, "n": "\u00e9"})");
}

// The scheme is lower-cased and the path defaults to "/". The query is kept and the fragment
// dropped. An IPv6 host keeps its brackets. Empty input is refused, as are other schemes, a
// missing scheme, credentials, an empty host, and a space in the path.
TEST(EndpointTest, OnlyHttpAndHttpsWithAHost) {
  const struct {
    const char* url;
    const char* origin;  // nullptr: refused
    const char* path;
  } cases[] = {
      {"https://t.example/_functions/events", "https://t.example", "/_functions/events"},
      {"HTTP://127.0.0.1:8080", "http://127.0.0.1:8080", "/"},
      {"http://h:1/p?q=1#frag", "http://h:1", "/p?q=1"},
      {"http://[::1]:8/x", "http://[::1]:8", "/x"},
      {"", nullptr, nullptr},
      {"ftp://h/x", nullptr, nullptr},
      {"file:///etc/passwd", nullptr, nullptr},
      {"h/x", nullptr, nullptr},
      {"http://user:pw@h/x", nullptr, nullptr},
      {"http:///x", nullptr, nullptr},
      {"http://h/a b", nullptr, nullptr},
  };
  for (const auto& c : cases) {
    auto url = parse_endpoint(c.url);
    if (!c.origin) {
      EXPECT_FALSE(url) << c.url;
      continue;
    }
    ASSERT_TRUE(url) << c.url;
    EXPECT_EQ(url->origin, c.origin);
    EXPECT_EQ(url->path, c.path);
  }
}

}  // namespace
}  // namespace velk
