// trace_cause on a scripted engine: the walks, their lines and their limits.
#include "toolcore_fixture.h"

#include <algorithm>

#include "text_lines.h"

namespace velk::testing {
namespace {

using TraceTools = ToolTest;

// When payload is null, the key is left out entirely. record("b", {"a","gone"}, {}, Value())
// therefore prints as "b []: " with nothing after the colon.
Value record(const std::string& id, List caused_by, List tags = {}, Value payload = "p") {
  Object r{{"event_id", id}, {"tags", std::move(tags)}, {"caused_by", std::move(caused_by)}};
  if (!payload.is_null()) r.set("payload", payload);
  return r;
}

// Walk: d is fetched twice, then c and b. c's second mention and b's parent a (already reached
// through c) are not fetched again. "gone" comes back null and prints as NOT FOUND. z's parent a
// is already seen, so the walk stops. z's 121-character payload is cut to 120.
TEST_F(TraceTools, BackwardIsBreadthFirstEachRecordOnceAtItsSmallestDepth) {
  // d names c twice and b; c and b share the parent a; b names a missing
  // record; a and z name each other.
  const Value d = record("d", {"c", "c", "b"}, {"x", "y"});
  // The answers are queued in the exact lookup order; the bare Value() is what get_scoped returns
  // for "gone".
  for (const Value& answer : {d, d, record("c", {"a"}), record("b", {"a", "gone"}, {}, Value()), record("a", {"z"}),
                              Value(), record("z", {"a"}, {}, std::string(121, 'w'))})
    store->answer("get_scoped", answer);
  EXPECT_EQ(text("trace_cause", {{"event_id", "d"}}),
            "Causal chain (backward, max_depth=5):\n"
            "[0] d [x,y]: p\n"
            "  [1] c []: p\n"
            "  [1] b []: \n"
            "    [2] a []: p\n"
            "    [2] gone \u2014 NOT FOUND\n"
            "      [3] z []: " + std::string(120, 'w'));
  std::vector<std::string> looked_up;
  for (const StoreCall& c : store->calls) looked_up.push_back(c.args[0].as_str());
  // Apart from the start, which is fetched twice, each id is looked up once even though c and a
  // are named more than once.
  EXPECT_EQ(looked_up, (std::vector<std::string>{"d", "d", "c", "b", "a", "gone", "z"}));
  // get_scoped receives the event id and the tenant that ToolTest put in VELK_TENANT_ID.
  EXPECT_EQ(to_json(store->calls[0].args), R"(["d", "acme"])");
  EXPECT_TRUE(only_record().meta.is_null());
}

TEST_F(TraceTools, DepthLimitsAndTheirHeaders) {
  const Value start = record("s", {"p"});
  store->answer("get_scoped", start);
  EXPECT_EQ(text("trace_cause", {{"event_id", "s"}, {"max_depth", 0}}), "Causal chain (backward, max_depth=0):\n[0] s []: p");
  // Two calls is the double fetch of the start; parent p is never looked up.
  EXPECT_EQ(store->calls.size(), 2u) << "no parent is looked up beyond max_depth";
  EXPECT_EQ(text("trace_cause", {{"event_id", "s"}, {"max_depth", -1}}), "No causal chain found for s");
  store->answer("query", List{start});
  EXPECT_EQ(text("trace_cause", {{"event_id", "s"}, {"direction", "forward"}, {"max_depth", -1}}),
            "No descendants found for s");
  EXPECT_EQ(store->ops().back(), "query");
  // 2.9 is truncated to 2 and true counts as 1; a string is rejected outright.
  EXPECT_EQ(text("trace_cause", {{"event_id", "s"}, {"max_depth", 2.9}}).substr(0, 38),
            "Causal chain (backward, max_depth=2):\n");
  EXPECT_EQ(text("trace_cause", {{"event_id", "s"}, {"max_depth", true}}).substr(0, 38),
            "Causal chain (backward, max_depth=1):\n");
  const size_t recorded = collector->calls.size();
  EXPECT_THROW(call("trace_cause", {{"event_id", "s"}, {"max_depth", "3"}}), Error);
  // The string fails before any record reaches the collector, so the count is unchanged.
  EXPECT_EQ(collector->calls.size(), recorded);
}

TEST_F(TraceTools, ForwardListsChildrenInScanOrder) {
  // Newest first, as the engine scans: c and b both name a; d names b.
  store->answer("get_scoped", record("a", {}));
  // b names a twice but prints once. Children keep the scan order, so c comes before b, and d
  // lands at depth 2 under b.
  store->answer("query", List{record("d", {"b"}), record("c", {"a"}, {"t"}), record("b", {"a", "a"}),
                              record("a", {}, {}, "caf\u00e9 " + std::string(130, 'x'))});
  // The start line uses the scan's copy of a, not the one from get_scoped. "café " is 5 characters
  // but 6 UTF-8 bytes, and 5 + 115 = 120 shows the cut counts characters.
  EXPECT_EQ(text("trace_cause", {{"event_id", "a"}, {"direction", "forward"}}),
            "Causal chain (forward, max_depth=5):\n"
            "[0] a []: caf\u00e9 " + std::string(115, 'x') + "\n"
            "  [1] c [t]: p\n"
            "  [1] b []: p\n"
            "    [2] d []: p");
  // A forward walk issues a single query for this tenant with a limit of 10000.
  EXPECT_EQ(to_json(last_store_call().kwargs), R"({"tenant_id": "acme", "limit": 10000})");
}

TEST_F(TraceTools, ForwardStartOutsideTheScan) {
  store->answer("get_scoped", record("old", {}));
  // The start comes from get_scoped but is absent from the scan, so it is marked NOT IN SCAN while
  // its children are still listed.
  store->answer("query", List{record("kid", {"old"})});
  EXPECT_EQ(text("trace_cause", {{"event_id", "old"}, {"direction", "forward"}}),
            "Causal chain (forward, max_depth=5):\n[0] old \u2014 NOT IN SCAN\n  [1] kid []: p");
}

// A chain as long as an agent builds by naming each step's predecessor:
// every record prints once at its own depth, and the indent stops growing
// past 40 levels, so the reply grows with the records, not their square.
TEST_F(TraceTools, ALongChainPrintsEachRecordOnceInLinearSpace) {
  constexpr int kSteps = 20000;
  auto step = [](int i) { return "s" + std::to_string(i); };
  List scan;
  for (int i = 0; i < kSteps; ++i) scan.push_back(record(step(i), i + 1 < kSteps ? List{step(i + 1)} : List{}));
  // scan[0] is queued twice to cover the double fetch of the start.
  store->answer("get_scoped", scan[0]);
  for (const Value& r : scan) store->answer("get_scoped", r);
  const std::string backward = text("trace_cause", {{"event_id", "s0"}, {"max_depth", kSteps}});
  store->answer("get_scoped", scan.back());
  store->answer("query", scan);
  const std::string forward =
      text("trace_cause", {{"event_id", step(kSteps - 1)}, {"direction", "forward"}, {"max_depth", kSteps}});
  for (const auto& [reply, first] : {std::pair{&backward, 0}, std::pair{&forward, kSteps - 1}}) {
    std::vector<std::string> lines = test_support::lines_of(*reply);
    ASSERT_EQ(lines.size(), kSteps + 1u);
    // With the indent capped at 80 spaces and the longest line around 20 more bytes, each line
    // stays under 110 bytes.
    EXPECT_LT(reply->size(), kSteps * 110u);
    for (int depth = 0; depth < kSteps; ++depth) {
      const int i = first == 0 ? depth : first - depth;
      // At depth 100 the indent is min(100, 40) * 2 = 80 spaces.
      const std::string expected = std::string(std::min(depth, 40) * 2, ' ') + "[" + std::to_string(depth) +
                                   "] " + step(i) + " []: p";
      if (lines[depth + 1] != expected) {
        // Stops at the first mismatch so one fault does not log up to 20000 failures.
        ADD_FAILURE() << "line " << depth + 1 << ": " << lines[depth + 1].substr(0, 200);
        break;
      }
    }
  }
}

TEST_F(TraceTools, NotFoundAndInvalidDirection) {
  // An empty id is still looked up, and the reply contains two spaces where the id would be.
  EXPECT_EQ(text("trace_cause", {{"event_id", ""}}), "Memory  not found.");
  EXPECT_EQ(text("trace_cause", {{"event_id", "x"}, {"direction", "forward"}, {"tenant_id", " "}}),
            "Memory x not found.");
  EXPECT_EQ(store->ops(), (std::vector<std::string>{"get_scoped", "get_scoped"}));
  EXPECT_EQ(to_json(last_store_call().args), R"(["x", " "])");
  // Direction matching is case-sensitive and is checked before any store call; the store count
  // stays at 2.
  EXPECT_EQ(text("trace_cause", {{"event_id", "x"}, {"direction", "Backward"}}),
            "Invalid direction: Backward. Use 'backward' or 'forward'.");
  EXPECT_EQ(text("trace_cause", {{"event_id", "x"}, {"direction", ""}}),
            "Invalid direction: . Use 'backward' or 'forward'.");
  EXPECT_EQ(store->calls.size(), 2u);
  // Not-found and invalid-direction replies are recorded as successful calls.
  for (const RecordedCall& c : collector->calls) EXPECT_TRUE(c.ok);
}

TEST_F(TraceTools, MalformedRecordsFailTheCall) {
  // A null caused_by and a non-string tag each make the call throw, and the collector records the
  // call as failed.
  store->answer("get_scoped", Object{{"event_id", "s"}, {"caused_by", Value()}});
  EXPECT_THROW(call("trace_cause", {{"event_id", "s"}}), Error);
  EXPECT_FALSE(collector->calls.back().ok);
  store->answer("get_scoped", Object{{"event_id", "s"}, {"tags", List{1}}});
  EXPECT_THROW(call("trace_cause", {{"event_id", "s"}}), Error);
}

}  // namespace
}  // namespace velk::testing
