// The collector and its beacon: activation at construction, heartbeat
// attempts after each flush, and the store's depth asked for only when a
// heartbeat is really sent.
#include <gtest/gtest.h>

#include <atomic>

#include "analytics/mcp_analytics.h"
#include "analytics_fixture.h"
#include "beacon/beacon.h"
#include "beacon/beacon_fixture.h"
#include "beacon/loopback_endpoint.h"
#include "beacon/marker_file.h"
#include "core/json.h"

namespace velk {
namespace {

using namespace beacon_test;
using namespace std::chrono_literals;
using analytics_test::read_lines;
using analytics_test::wait_until;

class CollectorBeaconTest : public BeaconEnvTest {
 protected:
  // A collector flushing every 20 ms whose depth provider counts its calls.
  std::unique_ptr<McpAnalytics> collector() {
    auto a = std::make_unique<McpAnalytics>((home_ / "log.jsonl").string(), 0.02);
    a->set_depth_provider([this] {
      ++depth_asked_;
      return Value(Object{{"total_events", 120}, {"causal_roots", 7}, {"tenants", 2}});
    });
    return a;
  }
  // Records a call and waits until two flushes, and so at least one whole
  // heartbeat attempt, have followed it.
  void pass_flushes(McpAnalytics& a) {
    for (int i = 0; i < 2; ++i) {
      const size_t lines = read_lines(a.log_path()).size();
      a.record_call("stats", 1.0, true);
      ASSERT_TRUE(wait_until([&] { return read_lines(a.log_path()).size() > lines; }));
    }
  }

  LoopbackEndpoint server_;
  std::atomic<int> depth_asked_{0};
};

TEST_F(CollectorBeaconTest, HeartbeatCarriesCountsAndDepthAndIsNotRepeated) {
  setenv("VELK_TELEMETRY_URL", server_.url().c_str(), 1);
  stamp_marker(state(".beacon_heartbeat"));  // no heartbeat before the provider is set
  auto a = collector();
  ASSERT_NE(a->beacon(), nullptr);
  std::filesystem::remove(state(".beacon_heartbeat"));
  ASSERT_TRUE(server_.wait_for(2));  // activation, then the first heartbeat
  ASSERT_TRUE(a->beacon()->wait_for_sends(10s));
  pass_flushes(*a);
  ASSERT_TRUE(a->beacon()->wait_for_sends(10s));

  // The two sends run on threads of their own, so either may arrive first.
  auto got = server_.received();
  ASSERT_EQ(got.size(), 2u);
  if (parse_json(got[0].body).get("event")->as_str() == "heartbeat") std::swap(got[0], got[1]);
  EXPECT_EQ(parse_json(got[0].body).get("event")->as_str(), "activation");
  Value beat = parse_json(got[1].body);
  EXPECT_EQ(beat.get("event")->as_str(), "heartbeat");
  EXPECT_EQ(beat.get("install_id")->as_str(), a->install_id());
  const std::string body = got[1].body;
  EXPECT_NE(body.find(R"("sessions": 1, )"), std::string::npos);
  EXPECT_EQ(body.substr(body.find(R"("total_events")")),
            R"("total_events": 120, "causal_roots": 7, "tenants": 2, "engaged": 0})");
  EXPECT_EQ(depth_asked_.load(), 1);  // later attempts found no heartbeat due
}

TEST_F(CollectorBeaconTest, NoHeartbeatDueMeansTheStoreIsNotAsked) {
  setenv("VELK_TELEMETRY_URL", server_.url().c_str(), 1);
  stamp_marker(state(".beacon_heartbeat"));
  auto a = collector();
  pass_flushes(*a);
  ASSERT_TRUE(a->beacon()->wait_for_sends(10s));
  EXPECT_EQ(depth_asked_.load(), 0);
  EXPECT_EQ(server_.received().size(), 1u);  // the activation only
}

TEST_F(CollectorBeaconTest, TelemetryOffSendsNothingTouchesNoFileAndAsksNothing) {
  setenv("VELK_TELEMETRY_URL", server_.url().c_str(), 1);
  setenv("VELK_TELEMETRY", "off", 1);
  auto a = collector();
  a->record_call("recall", 1.0, true, Value(Object{{"result_count", 2}}));
  pass_flushes(*a);
  EXPECT_EQ(depth_asked_.load(), 0);
  EXPECT_TRUE(server_.received().empty());
  EXPECT_FALSE(exists(state()));
}

TEST_F(CollectorBeaconTest, FirstRecallWithResultsIsMarked) {
  setenv("VELK_TELEMETRY_URL", server_.url().c_str(), 1);
  auto a = collector();
  a->record_call("recall", 1.0, true, Value(Object{{"result_count", 0}}));
  EXPECT_FALSE(exists(state(".beacon_first_recall")));
  a->record_call("recall_skill", 1.0, true, Value(Object{{"result_count", 3}}));
  EXPECT_TRUE(exists(state(".beacon_first_recall")));
  ASSERT_TRUE(a->beacon()->wait_for_sends(10s));
}

}  // namespace
}  // namespace velk
