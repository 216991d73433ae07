// The usage snapshot and the heartbeat counts built from it.
#include <gtest/gtest.h>

#include <memory>
#include <stdexcept>

#include "analytics/mcp_analytics.h"
#include "analytics_fixture.h"
#include "core/json.h"

namespace velk {
namespace {

using namespace analytics_test;

// One call to replay through record_call: tool name, latency in milliseconds, success flag, and
// the meta object.
struct Call {
  std::string tool;
  double latency_ms;
  bool ok;
  Object meta;
};

class UsageSnapshotTest : public AnalyticsTest {
 protected:
  // Records every call in order on a fresh collector whose interval is an hour. The snapshot is
  // then read from the collector's in-memory counts.
  std::unique_ptr<McpAnalytics> collector(const std::vector<Call>& calls) {
    auto a = std::make_unique<McpAnalytics>(path("log.jsonl"), 3600);
    for (const auto& c : calls) a->record_call(c.tool, c.latency_ms, c.ok, Value(c.meta));
    return a;
  }
};

// Follows nested keys one level at a time. A missing key throws out_of_range carrying that key,
// instead of dereferencing a null pointer.
const Value& at(const Value& v, std::initializer_list<const char*> keys) {
  const Value* cur = &v;
  for (const char* k : keys) {
    cur = cur->get(k);
    if (!cur) throw std::out_of_range(k);
  }
  return *cur;
}

TEST_F(UsageSnapshotTest, NoCallsGivesZeroFigures) {
  auto a = collector({});
  Value snap = a->snapshot();
  EXPECT_EQ(at(snap, {"session_id"}).as_str(), a->session_id());
  EXPECT_EQ(at(snap, {"install_id"}).as_str(), a->install_id());
  EXPECT_TRUE(at(snap, {"session_duration_s"}).is_float());
  // The two ids and the float duration vary from run to run. They are checked above and then
  // removed, so the rest can be compared as exact JSON text. An empty session gives float 0.0
  // ratios and an empty tools object.
  snap.as_object().erase("session_id");
  snap.as_object().erase("install_id");
  snap.as_object().erase("session_duration_s");
  EXPECT_EQ(to_json(snap),
            R"({"session_calls": 0, "calls_per_minute": 0.0, "total_calls": 0, "total_errors": 0, )"
            R"("error_rate": 0.0, "all_tool_p50_ms": 0.0, "all_tool_p99_ms": 0.0, )"
            R"("recall_precision": {"hit_rate_pct": 0.0, "avg_top_score": 0.0, "avg_results_per_recall": 0.0, )"
            R"("total_recalls": 0, "recalls_with_results": 0}, )"
            R"("memory_roi": {"tokens_served_from_recall": 0, "memories_written": 0, "memories_written_tokens": 0, )"
            R"("est_file_reads_avoided": 0.0, "write_to_read_ratio": 0.0}, "tools": {}})");
}

// There are 9 calls and 1 error, so the error rate is 1/9 = 11.11. Sorted latencies are
// 5,5,5,5,5,10,20,30,40. p50 is the middle value, 5. p99 interpolates at rank 0.99×8 = 7.92,
// giving 30 + 0.92×10 = 39.2.
TEST_F(UsageSnapshotTest, MixedSessionFigures) {
  auto a = collector({
      {"recall", 10, true, {{"result_count", 2}, {"tokens", 2250}, {"top_score", 0.8}}},
      {"recall", 20, false, {{"result_count", 0}, {"tokens", 0}}},
      {"recall", 30, true, {}},
      {"recall_skill", 40, true, {{"result_count", 3}, {"top_score", 0.9}}},
      {"resume", 5, true, {{"result_count", 5}, {"tokens", 100}}},
      {"save_skill", 5, true, {{"payload_tokens", 1500}}},
      {"remember", 5, true, {}},
      {"Recall", 5, true, {{"result_count", 4}, {"top_score", 0.7}, {"payload_tokens", 9}}},
      {"list_recent", 5, true, {}},
  });
  Value snap = a->snapshot();
  EXPECT_EQ(at(snap, {"total_calls"}).as_int(), 9);
  EXPECT_EQ(at(snap, {"session_calls"}).as_int(), 9);
  EXPECT_EQ(to_json(at(snap, {"error_rate"})), "11.11");
  EXPECT_EQ(to_json(at(snap, {"all_tool_p50_ms"})), "5.0");
  EXPECT_EQ(to_json(at(snap, {"all_tool_p99_ms"})), "39.2");
  // Recalls count three recall calls plus recall_skill, giving 4. "Recall" with a capital letter
  // and resume are not counted. Hits are the calls with a positive result_count: 2 of 4, or 50.0.
  // The top score is the mean of 0.8 and 0.9, which is 0.85. Results are (2+0+0+3)/4 = 1.25,
  // written as 1.2.
  EXPECT_EQ(to_json(at(snap, {"recall_precision"})),
            R"({"hit_rate_pct": 50.0, "avg_top_score": 0.85, "avg_results_per_recall": 1.2, )"
            R"("total_recalls": 4, "recalls_with_results": 2})");
  // Only recall tokens are served: 2250, while resume's 100 is not counted. save_skill and
  // remember are the writes, carrying 1500 tokens. File reads avoided are 2250/1500 = 1.5, and the
  // ratio of served to written tokens is also 1.5.
  EXPECT_EQ(to_json(at(snap, {"memory_roi"})),
            R"({"tokens_served_from_recall": 2250, "memories_written": 2, "memories_written_tokens": 1500, )"
            R"("est_file_reads_avoided": 1.5, "write_to_read_ratio": 1.5})");
  const std::string five = R"("calls": 1, "errors": 0, "avg_latency_ms": 5.0, "p50_latency_ms": 5.0, )"
                           R"("p99_latency_ms": 5.0, "max_latency_ms": 5.0)";
  // Tools appear in order of first call. recall's p99 is 20 + 0.98×10 = 29.8, from rank 0.99×2.
  // Only recall and recall_skill get the served and hit fields, and only save_skill and remember
  // get memories_written.
  EXPECT_EQ(to_json(at(snap, {"tools"})),
            R"({"recall": {"calls": 3, "errors": 1, "avg_latency_ms": 20.0, "p50_latency_ms": 20.0, )"
            R"("p99_latency_ms": 29.8, "max_latency_ms": 30.0, "tokens_served": 2250, "total_results": 2, )"
            R"("recall_hits": 1}, )"
            R"("recall_skill": {"calls": 1, "errors": 0, "avg_latency_ms": 40.0, "p50_latency_ms": 40.0, )"
            R"("p99_latency_ms": 40.0, "max_latency_ms": 40.0, "tokens_served": 0, "total_results": 3, )"
            R"("recall_hits": 1}, )"
            R"("resume": {)" + five + "}, " +
            R"("save_skill": {)" + five + R"(, "memories_written": 1}, )" +
            R"("remember": {)" + five + R"(, "memories_written": 1}, )" +
            R"("Recall": {)" + five + "}, " +
            R"("list_recent": {)" + five + "}}");
}

TEST_F(UsageSnapshotTest, FiguresFromSmallSessions) {
  struct Case {
    const char* name;
    std::vector<Call> calls;
    std::initializer_list<const char*> where;
    const char* expected;  // as JSON text, so 2 and 2.0 differ
  };
  const Object hit{{"result_count", 1}};
  // Rounding differs by figure. Hit rate has one decimal: 1/3 gives 33.3. Error rate has two: 1/7
  // gives 14.29. 1234/1500 gives 0.8 file reads. Latencies -5 and 0 give p99 -5 + 0.99×5 = -0.05,
  // written as -0.0. Four latencies give p50 25 and p99 30 + 0.97×10 = 39.7.
  const Case cases[] = {
      {"one hit in three recalls", {{"recall", 1, true, hit}, {"recall", 1, true, {}}, {"recall", 1, true, {}}},
       {"recall_precision", "hit_rate_pct"}, "33.3"},
      {"one error in seven calls",
       {{"stats", 1, false, {}}, {"stats", 1, true, {}}, {"stats", 1, true, {}}, {"stats", 1, true, {}},
        {"stats", 1, true, {}}, {"stats", 1, true, {}}, {"stats", 1, true, {}}},
       {"error_rate"}, "14.29"},
      {"1234 tokens served", {{"recall", 1, true, {{"tokens", 1234}}}}, {"memory_roi", "est_file_reads_avoided"}, "0.8"},
      {"3000 served for 1500 written",
       {{"recall", 1, true, {{"tokens", 3000}}}, {"remember", 1, true, {{"payload_tokens", 1500}}}},
       {"memory_roi", "write_to_read_ratio"}, "2.0"},
      {"served with nothing written", {{"recall", 1, true, {{"tokens", 3000}}}},
       {"memory_roi", "write_to_read_ratio"}, "0.0"},
      {"real-number tokens make a real sum",
       {{"recall_skill", 1, true, {{"tokens", 1.5}}}, {"recall", 1, true, {{"tokens", 2}}}},
       {"memory_roi", "tokens_served_from_recall"}, "3.5"},
      {"hit without a positive top score", {{"recall", 1, true, {{"result_count", 2}, {"top_score", 0}}}},
       {"recall_precision"},
       R"({"hit_rate_pct": 100.0, "avg_top_score": 0.0, "avg_results_per_recall": 2.0, "total_recalls": 1, )"
       R"("recalls_with_results": 1})"},
      {"failed recall that reports records is a hit", {{"recall", 1, false, {{"result_count", 1}}}},
       {"recall_precision", "recalls_with_results"}, "1"},
      {"latencies of zero and below", {{"stats", -5, true, {}}, {"stats", 0, false, {}}}, {"tools", "stats"},
       R"({"calls": 2, "errors": 1, "avg_latency_ms": -2.5, "p50_latency_ms": -2.5, "p99_latency_ms": -0.0, )"
       R"("max_latency_ms": 0.0})"},
      {"unrounded latencies behind the rounded line",
       {{"stats", 10.04, true, {}}, {"stats", 10.04, true, {}}, {"stats", 10.04, true, {}}},
       {"tools", "stats", "avg_latency_ms"}, "10.0"},
      {"four latencies",
       {{"get_memory", 10, true, {}}, {"get_memory", 20, true, {}}, {"get_memory", 30, true, {}},
        {"get_memory", 40, true, {}}},
       {"tools", "get_memory"},
       R"({"calls": 4, "errors": 0, "avg_latency_ms": 25.0, "p50_latency_ms": 25.0, "p99_latency_ms": 39.7, )"
       R"("max_latency_ms": 40.0})"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(to_json(at(collector(c.calls)->snapshot(), c.where)), c.expected) << c.name;
  }
}

// 5 calls in under 0.6 s give 5 × 60 / 0.6 = 500, so 0.6 s is the smallest duration divided by. A
// slower run would divide by its real duration instead, which is why the test skips itself.
TEST_F(UsageSnapshotTest, CallsPerMinuteHasADivisorFloor) {
  auto a = collector({{"stats", 1, true, {}}, {"stats", 1, true, {}}, {"stats", 1, true, {}},
                      {"stats", 1, true, {}}, {"stats", 1, true, {}}});
  Value snap = a->snapshot();
  if (at(snap, {"session_duration_s"}).as_double() > 0.6) GTEST_SKIP() << "machine too slow for this check";
  EXPECT_EQ(to_json(at(snap, {"calls_per_minute"})), "500.0");
}

// These are the twelve figures for session(). It has 3 calls and 1 error over 2 tools, and 1 hit
// in 2 recalls (50.0). It served 3000 tokens for 1500 written, so the ratio and the file reads
// avoided are both 2.0. The closing brace is left off so cases can append.
const char* kTwelve =
    R"({"calls": 3, "errors": 1, "tools": 2, "sessions": 1, "recall_hits": 1, "total_recalls": 2, )"
    R"("recall_hit_rate": 50.0, "avg_top_score": 0.75, "tokens_served": 3000, "memories_written": 1, )"
    R"("write_to_read_ratio": 2.0, "file_reads_avoided": 2.0)";

class BeaconCountsTest : public UsageSnapshotTest {
 protected:
  std::unique_ptr<McpAnalytics> session() {
    return collector({{"recall", 1, true, {{"result_count", 2}, {"tokens", 3000}, {"top_score", 0.75}}},
                      {"recall", 1, false, {}},
                      {"remember", 1, true, {{"payload_tokens", 1500}}}});
  }
};

TEST_F(BeaconCountsTest, TwelveSnapshotFiguresWithoutProvider) {
  EXPECT_EQ(to_json(session()->beacon_counts()), std::string(kTwelve) + "}");
}

// Provider keys with numeric values follow the twelve. The boolean, the string "42", null and the
// list are dropped. A provider key that matches one of the twelve replaces that value in place:
// substr(11) cuts off the 11-character {"calls": 3. A provider that throws, returns null, or
// returns a non-object adds nothing.
TEST_F(BeaconCountsTest, ProviderNumbersAreMerged) {
  struct Case {
    const char* name;
    std::function<Value()> provider;
    std::string expected;
  };
  const Case cases[] = {
      {"corpus depth goes last",
       [] { return Value(Object{{"total_events", 120}, {"causal_roots", 7}, {"tenants", 2}}); },
       std::string(kTwelve) + R"(, "total_events": 120, "causal_roots": 7, "tenants": 2})"},
      {"only numbers, and a known key keeps its place",
       [] {
         return Value(Object{{"flag", true}, {"digits", "42"}, {"none", nullptr}, {"list", List{1}},
                             {"calls", 99}, {"ratio", 0.5}});
       },
       R"({"calls": 99)" + std::string(kTwelve).substr(11) + R"(, "ratio": 0.5})"},
      {"a provider that raises", []() -> Value { throw std::runtime_error("store down"); },
       std::string(kTwelve) + "}"},
      {"null", [] { return Value(); }, std::string(kTwelve) + "}"},
      {"not a mapping", [] { return Value(List{1, 2}); }, std::string(kTwelve) + "}"},
  };
  for (const auto& c : cases) {
    auto a = session();
    a->set_depth_provider(c.provider);
    EXPECT_EQ(to_json(a->beacon_counts()), c.expected) << c.name;
  }
}

}  // namespace
}  // namespace velk
