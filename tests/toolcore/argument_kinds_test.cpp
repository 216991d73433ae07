// Which argument a refused call names when more than one is wrong. The
// lineage and governance tools check kinds in argument order after the
// number conversions; the memory tools refuse a number argument that is no
// number while converting, ahead of the other checks.
#include "toolcore_fixture.h"

namespace velk::testing {
namespace {

using ArgumentKinds = ToolTest;

TEST_F(ArgumentKinds, TheFirstFailureIsReportedAndNothingIsRecorded) {
  const struct {
    const char* tool;
    Object arguments;
    const char* error;
  } cases[] = {
      // Kinds in argument order: a bad number is not reported before an
      // earlier bad text.
      {"trace_cause", {{"event_id", 5}, {"max_depth", "x"}}, "Argument 'event_id' must be str, got int"},
      {"load_cycle", {{"root_event_id", nullptr}, {"max_depth", nullptr}},
       "Argument 'root_event_id' must be str, got NoneType"},
      {"write_hypothesis", {{"prediction", 5}, {"confidence", "x"}}, "Argument 'prediction' must be str, got int"},
      {"check_policy", {{"tenant_id", 5}, {"open_position_count", "x"}},
       "Argument 'tenant_id' must be str or None, got int"},
      {"check_policy", {{"risk_score", "x"}, {"scope", 5}}, "Argument 'risk_score' must be float or None, got str"},
      {"check_policy", {{"open_position_count", nullptr}}, "Argument 'open_position_count' must be int, got NoneType"},
      {"list_pending_hypotheses", {{"tenant_id", List{}}, {"limit", "7"}},
       "Argument 'tenant_id' must be str or None, got list"},
      // The memory tools refuse a number argument that is no number first.
      {"recall", {{"query", 5}, {"top_k", "x"}}, "Argument 'top_k' must be int, got str"},
      {"remember", {{"content", 5}, {"importance", "x"}}, "Argument 'importance' must be float or None, got str"},
      {"list_recent", {{"tenant_id", 5}, {"limit", nullptr}}, "Argument 'limit' must be int, got NoneType"},
      {"recall", {{"query", 5}, {"top_k", 2.5}}, "Argument 'query' must be str, got int"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.tool) + " " + to_json(c.arguments));
    EXPECT_EQ(error_of_call([&] { call(c.tool, c.arguments); }), std::string("TypeError: ") + c.error);
  }
  EXPECT_TRUE(collector->calls.empty());
  EXPECT_TRUE(store->calls.empty());
}

TEST_F(ArgumentKinds, NumbersAreStillConvertedBeforeTheChecks) {
  store->answer("check_policy", Object{{"decision", "allow"}});
  call("check_policy", {{"est_cost_cents", 99.9}, {"risk_score", 1}, {"open_position_count", true}});
  const Object& sent = last_store_call().kwargs;
  EXPECT_EQ(to_json(*sent.find("est_cost_cents")), "99");
  EXPECT_EQ(to_json(*sent.find("risk_score")), "1.0");
  EXPECT_EQ(to_json(*sent.find("open_position_count")), "1");
}

}  // namespace
}  // namespace velk::testing
