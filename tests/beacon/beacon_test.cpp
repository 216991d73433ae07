// The beacon against a real HTTP endpoint on loopback: what it sends, when,
// and which markers it leaves.
#include <gtest/gtest.h>

#include <atomic>
#include <thread>

#include "core/wall_clock.h"
#include "beacon/beacon.h"
#include "beacon/marker_file.h"
#include "beacon/send_backoff.h"
#include "beacon_fixture.h"
#include "core/json.h"
#include "loopback_endpoint.h"

namespace velk {
namespace {

using namespace beacon_test;
using namespace std::chrono_literals;

class BeaconTest : public BeaconEnvTest {
 protected:
  void SetUp() override {
    BeaconEnvTest::SetUp();
    // Every beacon built in these tests posts to this test's loopback server.
    setenv("VELK_TELEMETRY_URL", server_.url().c_str(), 1);
  }
  // Waits up to 10 s for the beacon's background sends to finish.
  static void settle(const Beacon& b) { ASSERT_TRUE(b.wait_for_sends(10s)); }
  // Each request for counts increments asked, so a test can tell whether the beacon asked for them
  // at all.
  Beacon::CountsSource counting(int& asked, Object counts = Object{{"calls", 3}, {"total_events", 120}}) {
    return [&asked, counts] {
      ++asked;
      return Value(counts);
    };
  }

  LoopbackEndpoint server_;
};

// The first activation posts once. After the answer, it writes the activation time in epoch
// seconds to a 0600 marker inside a 0700 .velk directory.
TEST_F(BeaconTest, ActivationIsSentOncePerInstall) {
  Beacon first("install-1");
  first.activation();
  settle(first);
  ASSERT_EQ(server_.received().size(), 1u);
  const Received r = server_.received()[0];
  EXPECT_EQ(r.method, "POST");
  EXPECT_EQ(r.path, "/_functions/events");
  EXPECT_EQ(r.content_type, "application/json");
  EXPECT_EQ(r.user_agent, std::string("velk-mcp-server/") + VELK_VERSION);
  Value body = parse_json(r.body);
  std::vector<std::string> keys;
  for (const auto& [k, v] : body.as_object()) keys.push_back(k);
  EXPECT_EQ(keys, (std::vector<std::string>{"install_id", "event", "ts", "version", "runtime", "os", "py"}));
  EXPECT_EQ(body.get("event")->as_str(), "activation");
  EXPECT_EQ(body.get("install_id")->as_str(), "install-1");
  EXPECT_EQ(to_json(*body.get("runtime")), "\"unknown\"");

  // Stamped after the answer, private to the user.
  ASSERT_TRUE(exists(state(".beacon_activated")));
  EXPECT_EQ(mode_of(state()), 0700u);
  EXPECT_EQ(mode_of(state(".beacon_activated")), 0600u);
  EXPECT_NEAR(*read_marker(state(".beacon_activated")), epoch_seconds(), 60);

  // A different install id under the same home sees that marker and sends nothing.
  Beacon second("install-2");  // another id under the same home shares the markers
  second.activation();
  settle(second);
  EXPECT_EQ(server_.received().size(), 1u);
}

// For a 500, a redirect and a 404, both events go out, two requests per case. No success marker is
// written, and a back-off file is. Deleting the back-off file lets the next case send. A final 200
// sends the activation once and stamps it.
TEST_F(BeaconTest, FailedSendStampsNothingAndALaterAttemptSendsAgain) {
  const struct {
    const char* name;
    std::function<void(LoopbackEndpoint&)> setup;
  } failures[] = {
      {"server error", [](LoopbackEndpoint& s) { s.set_status(500); }},
      {"redirect is not followed", [this](LoopbackEndpoint& s) { s.set_redirect(server_.url("/elsewhere")); }},
      {"client error", [](LoopbackEndpoint& s) { s.set_status(404); }},
  };
  size_t sent = 0;
  for (const auto& f : failures) {
    f.setup(server_);
    Beacon b("id");
    b.activation();
    int asked = 0;
    b.heartbeat(counting(asked));  // both go out before the first failure is known
    settle(b);
    sent += 2;
    ASSERT_EQ(server_.received().size(), sent) << f.name;
    EXPECT_EQ(server_.received().back().path, "/_functions/events") << f.name;
    EXPECT_FALSE(exists(state(".beacon_activated"))) << f.name;
    EXPECT_FALSE(exists(state(".beacon_heartbeat"))) << f.name;
    EXPECT_TRUE(exists(state(".beacon_backoff"))) << f.name;
    std::filesystem::remove(state(".beacon_backoff"));  // as if the back-off had run out
  }
  server_.set_redirect("");
  server_.set_status(200);
  Beacon b("id");
  b.activation();
  settle(b);
  EXPECT_EQ(server_.received().size(), sent + 1);
  EXPECT_TRUE(exists(state(".beacon_activated")));
}

// A 503 writes a 0600 back-off file. Heartbeats from this beacon and from a new one then send
// nothing and never ask for counts.
TEST_F(BeaconTest, AFailedSendHoldsEveryProcessBackUntilTheBackoffRunsOut) {
  server_.set_status(503);
  Beacon first("id");
  first.activation();
  settle(first);
  ASSERT_EQ(server_.received().size(), 1u);
  ASSERT_TRUE(exists(state(".beacon_backoff")));
  EXPECT_EQ(mode_of(state(".beacon_backoff")), 0600u);

  // The flushes of this process and a process started later send nothing.
  int asked = 0;
  first.heartbeat(counting(asked));
  Beacon second("id");
  second.activation();
  second.heartbeat(counting(asked));
  EXPECT_TRUE(second.wait_for_sends(0ms));
  EXPECT_EQ(asked, 0);
  EXPECT_EQ(server_.received().size(), 1u);

  // Once the hour has run out, one more try; its failure doubles the wait.
  const auto age_backoff = [&] {
    const double wait = read_backoff(state(".beacon_backoff")).value().wait_s;
    write(state(".beacon_backoff"), to_json(Value(Object{{"failed_at", epoch_seconds() - wait}, {"wait_s", wait}})));
  };
  age_backoff();
  second.activation();
  settle(second);
  ASSERT_EQ(server_.received().size(), 2u);
  EXPECT_EQ(read_backoff(state(".beacon_backoff")).value().wait_s, 2 * kFirstBackoffS);

  // An endpoint that answers again ends the back-off.
  server_.set_status(204);
  age_backoff();
  second.activation();
  settle(second);
  EXPECT_EQ(server_.received().size(), 3u);
  EXPECT_TRUE(exists(state(".beacon_activated")));
  EXPECT_FALSE(exists(state(".beacon_backoff")));
}

// Answers are held, and wait_for(1) confirms a's request has arrived. While it is held, b's
// activation starts no send, so its zero-time wait is already done. After release, exactly one
// request and one marker remain.
TEST_F(BeaconTest, AnActivationInFlightIsNotSentTwice) {
  server_.hold_answers();
  Beacon a("id"), b("id");
  a.activation();
  ASSERT_TRUE(server_.wait_for(1));
  b.activation();  // the first send holds the activation lock
  EXPECT_TRUE(b.wait_for_sends(0ms));
  server_.release();
  settle(a);
  EXPECT_EQ(server_.received().size(), 1u);
  EXPECT_TRUE(exists(state(".beacon_activated")));
}

// The first heartbeat carries the counts and engaged 0. It has no days_to_first_recall because no
// markers exist. A second call within the day does not even ask for counts.
TEST_F(BeaconTest, HeartbeatAtMostOnceADay) {
  Beacon b("id");
  int asked = 0;
  b.heartbeat(counting(asked));
  settle(b);
  ASSERT_EQ(server_.received().size(), 1u);
  EXPECT_EQ(asked, 1);
  Value body = parse_json(server_.received()[0].body);
  EXPECT_EQ(body.get("event")->as_str(), "heartbeat");
  EXPECT_EQ(to_json(*body.get("calls")), "3");
  EXPECT_EQ(to_json(*body.get("total_events")), "120");
  EXPECT_EQ(to_json(*body.get("engaged")), "0");
  EXPECT_EQ(body.get("days_to_first_recall"), nullptr);
  ASSERT_TRUE(exists(state(".beacon_heartbeat")));
  EXPECT_EQ(mode_of(state(".beacon_heartbeat")), 0600u);

  b.heartbeat(counting(asked));  // not due: the counts are not even asked for
  settle(b);
  EXPECT_EQ(server_.received().size(), 1u);
  EXPECT_EQ(asked, 1);

  // The marker's age decides; a marker that is not a time reads as never.
  const double now = epoch_seconds();
  // A marker 86400 − 120 s old or in the future is not due, while one older than 86400 s is. An
  // empty, unparsable or non-text marker counts as never sent. sent adds the bool due as 0 or 1.
  const struct {
    std::string marker;
    bool due;
  } cases[] = {
      {format_float(now - 86400 + 120), false},
      {format_float(now - 86400 - 1), true},
      {format_float(now + 3600), false},
      {"", true},
      {"not a time", true},
      {"\xff\xfe", true},
  };
  size_t sent = 1;
  for (const auto& c : cases) {
    write(state(".beacon_heartbeat"), c.marker);
    int n = 0;
    b.heartbeat(counting(n));
    settle(b);
    sent += c.due;
    EXPECT_EQ(server_.received().size(), sent) << c.marker;
    EXPECT_EQ(n, c.due ? 1 : 0) << c.marker;
  }
}

// The two markers are read directly. Activation at 1000 and a first recall at 217000 give (217000
// − 1000)/86400 = 2.5 days. A first recall before activation, or an empty activation marker, gives
// engaged 1 without days. Equal times give 0.0.
TEST_F(BeaconTest, EngagementNumbersFromTheMarkers) {
  Beacon b("id");
  const struct {
    const char* activated;  // nullptr: no marker
    const char* first_recall;
    const char* expected;
  } cases[] = {
      {nullptr, nullptr, R"({"engaged": 0})"},
      {"1000.0", "217000.0", R"({"engaged": 1, "days_to_first_recall": 2.5})"},
      {"1000.0", "999.0", R"({"engaged": 1})"},
      {"", "5000.0", R"({"engaged": 1})"},
      {"1000.0", "1000.0", R"({"engaged": 1, "days_to_first_recall": 0.0})"},
  };
  for (const auto& c : cases) {
    std::filesystem::remove_all(state());
    if (c.activated) write(state(".beacon_activated"), c.activated);
    if (c.first_recall) write(state(".beacon_first_recall"), c.first_recall);
    EXPECT_EQ(to_json(Value(b.north_star_counts())), c.expected);
  }
}

TEST_F(BeaconTest, HeartbeatCarriesTheBeaconsOwnEngagementInPlace) {
  Beacon b("id");
  // Only the first call writes the first-recall marker. The repeat leaves its time unchanged.
  b.mark_first_recall();
  const double first = *read_marker(state(".beacon_first_recall"));
  b.mark_first_recall();  // once per install
  EXPECT_EQ(*read_marker(state(".beacon_first_recall")), first);
  EXPECT_EQ(mode_of(state(".beacon_first_recall")), 0600u);

  int asked = 0;
  // The provider's engaged 7 is replaced by the beacon's own 1, kept in the provider's position
  // after the identity fields.
  b.heartbeat(counting(asked, Object{{"engaged", 7}, {"calls", 1}}));
  settle(b);
  ASSERT_EQ(server_.received().size(), 1u);
  const std::string body = server_.received()[0].body;
  EXPECT_NE(body.find(R"("py": )"), std::string::npos);
  EXPECT_EQ(body.substr(body.find(R"("engaged")")), R"("engaged": 1, "calls": 1})");
}

// SilentEndpoint never answers. Both sends are pending at first, both end by time-out within 10 s,
// and neither leaves a marker.
TEST_F(BeaconTest, AServerThatNeverAnswersLeavesTheCallerUnblocked) {
  SilentEndpoint silent;
  setenv("VELK_TELEMETRY_URL", silent.url().c_str(), 1);
  Beacon b("id");
  b.activation();
  int asked = 0;
  b.heartbeat(counting(asked));
  EXPECT_FALSE(b.wait_for_sends(0ms));  // both sends still wait for an answer
  EXPECT_TRUE(b.wait_for_sends(10s));   // and give up after their time-out
  EXPECT_FALSE(exists(state(".beacon_activated")));
  EXPECT_FALSE(exists(state(".beacon_heartbeat")));
}

// An opt-out word, or an empty, unset or non-http endpoint, makes the beacon inactive. No threads
// run, counts are never asked for, engagement reads 0, and nothing besides the install id is
// written under home.
TEST_F(BeaconTest, OptedOutOrWithoutEndpointNothingHappens) {
  const struct {
    const char* telemetry;  // nullptr: unset
    const char* url;        // nullptr: unset
  } cases[] = {{"off", server_.url().c_str()}, {" DISABLED ", nullptr}, {nullptr, ""}, {nullptr, "ftp://127.0.0.1/x"}};
  for (const auto& c : cases) {
    if (c.telemetry) setenv("VELK_TELEMETRY", c.telemetry, 1);
    else unsetenv("VELK_TELEMETRY");
    if (c.url) setenv("VELK_TELEMETRY_URL", c.url, 1);
    else unsetenv("VELK_TELEMETRY_URL");
    Beacon b("id");
    EXPECT_FALSE(b.active());
    b.activation();
    b.mark_first_recall();
    int asked = 0;
    b.heartbeat(counting(asked));
    EXPECT_TRUE(b.wait_for_sends(0ms));  // no thread was started
    EXPECT_EQ(asked, 0);
    EXPECT_EQ(to_json(Value(b.north_star_counts())), R"({"engaged": 0})");
  }
  EXPECT_TRUE(home_entries().empty());
  EXPECT_TRUE(server_.received().empty());
}

}  // namespace
}  // namespace velk
