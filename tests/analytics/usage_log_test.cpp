// Recording calls and appending them to the usage log.
#include <gtest/gtest.h>

#include <atomic>
#include <fcntl.h>
#include <filesystem>
#include <set>
#include <thread>
#include <unistd.h>

#include "analytics/mcp_analytics.h"
#include "analytics_fixture.h"
#include "core/errors.h"
#include "core/json.h"

namespace velk {
namespace {

using namespace analytics_test;

class UsageLogTest : public AnalyticsTest {};

// Everything after the ts member, which is the only part that varies.
std::string after_ts(const std::string& line) {
  const auto at = line.find(", \"session_id\"");
  return at == std::string::npos ? line : line.substr(at);
}

// The long flush interval leaves all writing to the explicit flush_to_disk call, so both lines are
// on disk when they are read back.
TEST_F(UsageLogTest, LineHasTwelveKeysInOrderWithMetaDefaults) {
  McpAnalytics a(path("log.jsonl"), 3600);
  a.record_call("recall", 12.3456, true);
  a.record_call("forget", 2.675, false, Value(Object{}));
  a.flush_to_disk();

  auto lines = read_lines(path("log.jsonl"));
  ASSERT_EQ(lines.size(), 2u);
  // A call with no meta and a call with an empty object get the same defaults: tenant is an empty
  // string, the three counts are integer 0, and top_score is the float 0.0.
  const std::string tail = R"(, "install_id": ")" + a.install_id() +
                           R"(", "tenant": "", "result_count": 0, "tokens": 0, "top_score": 0.0, "payload_tokens": 0})";
  // Latency is written with two decimals. 12.3456 becomes 12.35. 2.675 becomes 2.67, because the
  // double nearest 2.675 lies just below it.
  EXPECT_EQ(after_ts(lines[0]), R"(, "session_id": ")" + a.session_id() +
                                    R"(", "session_seq": 1, "tool": "recall", "latency_ms": 12.35, "ok": true)" + tail);
  EXPECT_EQ(after_ts(lines[1]), R"(, "session_id": ")" + a.session_id() +
                                    R"(", "session_seq": 2, "tool": "forget", "latency_ms": 2.67, "ok": false)" + tail);

  Value first = parse_json(lines[0]);
  ASSERT_TRUE(first.get("ts")->is_float());
  // ts is a float of epoch seconds. The 60 second tolerance only checks that it is the current
  // time.
  EXPECT_NEAR(first.get("ts")->as_double(), static_cast<double>(time(nullptr)), 60.0);
}

TEST_F(UsageLogTest, MetaValuesAreCopiedUnchangedAndOtherKeysLeftOut) {
  McpAnalytics a(path("log.jsonl"), 3600);
  // Each known meta key keeps its value and JSON type. A null tenant stays null, integer 1 for
  // top_score stays 1, and 0.0 stays 0.0. Keys outside the five known figures, such as execute,
  // are left out of the line.
  a.record_call("recall", 1.0, true,
                Value(Object{{"tenant", nullptr},
                             {"execute", true},
                             {"result_count", 3},
                             {"tokens", 2.5},
                             {"top_score", 1},
                             {"payload_tokens", 0.0}}));
  a.flush_to_disk();

  auto lines = read_lines(path("log.jsonl"));
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_NE(lines[0].find(R"("tenant": null, "result_count": 3, "tokens": 2.5, "top_score": 1, "payload_tokens": 0.0})"),
            std::string::npos)
      << lines[0];
  EXPECT_EQ(lines[0].find("execute"), std::string::npos);
}

TEST_F(UsageLogTest, IdsIdentifyInstallAndSession) {
  McpAnalytics a(path("log.jsonl"), 3600);
  // Two collectors share one install id, which the test finds in the install_id file under the
  // fixture path. Each collector gets its own session id.
  McpAnalytics b(path("log.jsonl"), 3600);
  EXPECT_EQ(a.install_id(), b.install_id());
  EXPECT_EQ(read_text(path("install_id")), a.install_id());
  EXPECT_NE(a.session_id(), b.session_id());
  for (const std::string& id : {a.session_id(), b.session_id()}) {
    // The id has 36 characters, with a dash at index 8, the digit 4 at index 14, and otherwise
    // only lowercase hex digits.
    ASSERT_EQ(id.size(), 36u);
    EXPECT_EQ(id[8], '-');
    EXPECT_EQ(id[14], '4');  // version 4
    EXPECT_EQ(id.find_first_not_of("0123456789abcdef-"), std::string::npos) << id;
  }
}

TEST_F(UsageLogTest, RefusedArgumentsCountAndQueueNothing) {
  McpAnalytics a(path("log.jsonl"), 3600);
  // Meta must be an object, and the figures a tool counts must be numbers. Each refused call
  // throws Error before it takes a sequence number or a counter. That is why the one accepted call
  // gets session_seq 1 and total_calls 1.
  EXPECT_THROW(a.record_call("recall", 1.0, true, Value(List{1})), Error);
  EXPECT_THROW(a.record_call("recall", 1.0, true, Value("meta")), Error);
  EXPECT_THROW(a.record_call("recall", 1.0, true, Value(Object{{"result_count", nullptr}})), Error);
  EXPECT_THROW(a.record_call("remember", 1.0, true, Value(Object{{"payload_tokens", "12"}})), Error);
  // A figure that the tool's counters never read is not examined.
  a.record_call("remember", 1.0, true, Value(Object{{"top_score", nullptr}}));
  a.flush_to_disk();

  auto lines = read_lines(path("log.jsonl"));
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_EQ(parse_json(lines[0]).get("session_seq")->as_int(), 1);
  EXPECT_EQ(a.snapshot().get("total_calls")->as_int(), 1);
}

TEST_F(UsageLogTest, EmptyQueueTouchesNoFile) {
  // Nothing is recorded, so flush returns before creating the sub/dir chain.
  McpAnalytics a(path("sub/dir/log.jsonl"), 3600);
  a.flush_to_disk();
  EXPECT_FALSE(std::filesystem::exists(path("sub")));
}

// One collector's flush creates the missing a/b directories. The other collector adds its line
// after the existing content of old.jsonl and leaves that content in place.
TEST_F(UsageLogTest, FlushCreatesMissingDirectoriesAndOnlyAppends) {
  write_text(path("old.jsonl"), "{\"kept\": true}\n");
  McpAnalytics a(path("a/b/log.jsonl"), 3600);
  McpAnalytics b(path("old.jsonl"), 3600);
  a.record_call("stats", 1.0, true);
  b.record_call("stats", 1.0, true);
  a.flush_to_disk();
  b.flush_to_disk();
  EXPECT_EQ(read_lines(path("a/b/log.jsonl")).size(), 1u);
  auto old = read_lines(path("old.jsonl"));
  ASSERT_EQ(old.size(), 2u);
  EXPECT_EQ(old[0], "{\"kept\": true}");
}

TEST_F(UsageLogTest, FailedAppendKeepsLinesInOrderForNextFlush) {
  write_text(path("blocker"), "a file, not a directory");
  // The parent "blocker" is a regular file, so the append fails with an OSError-named Error. The
  // three queued lines are kept, and a fourth is queued behind them. Once the file is removed, one
  // flush writes all four lines with session_seq 1 to 4 in order.
  McpAnalytics a(path("blocker/log.jsonl"), 3600);
  for (int i = 0; i < 3; ++i) a.record_call("search", i, true);
  try {
    a.flush_to_disk();
    FAIL() << "append under a file succeeded";
  } catch (const Error& e) {
    EXPECT_EQ(e.name(), "OSError");
  }
  a.record_call("search", 3, true);
  std::filesystem::remove(path("blocker"));
  a.flush_to_disk();

  auto lines = read_lines(path("blocker/log.jsonl"));
  ASSERT_EQ(lines.size(), 4u);
  for (int i = 0; i < 4; ++i) EXPECT_EQ(parse_json(lines[i]).get("session_seq")->as_int(), i + 1);
}

// Sends this process's stderr to a file for the life of the object.
class StderrToFile {
 public:
  // saved_ holds a duplicate of the original stderr for the destructor to restore. fd is closed
  // right after dup2 because descriptor 2 now refers to the file on its own.
  explicit StderrToFile(const std::string& file) : saved_(dup(2)) {
    int fd = open(file.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    dup2(fd, 2);
    close(fd);
  }
  ~StderrToFile() {
    dup2(saved_, 2);
    close(saved_);
  }

 private:
  int saved_;
};

TEST_F(UsageLogTest, FlushThreadReportsFailedAppendAndGoesOn) {
  write_text(path("blocker"), "");
  // A 0.02 s interval makes the background thread attempt the failing append. The inner scope ends
  // before the report is read, so stderr is back to normal by then. The report starts with the
  // server prefix and names the path.
  McpAnalytics a(path("blocker/log.jsonl"), 0.02);
  {
    StderrToFile err(path("stderr"));
    a.record_call("search", 1.0, true);
    ASSERT_TRUE(wait_until([&] { return !read_text(path("stderr")).empty(); }));
  }
  const std::string report = read_text(path("stderr"));
  EXPECT_EQ(report.rfind("[velk-mcp-server] ", 0), 0u) << report;
  EXPECT_NE(report.find("blocker"), std::string::npos) << report;

  // After the blocking file is removed, a later interval flush writes the line kept from the
  // failed attempt together with the new one, which brings the count to 2.
  a.record_call("search", 2.0, true);
  std::filesystem::remove(path("blocker"));
  ASSERT_TRUE(wait_until([&] { return read_lines(path("blocker/log.jsonl")).size() == 2; }));
}

TEST_F(UsageLogTest, FlushThreadAppendsEachInterval) {
  McpAnalytics a(path("log.jsonl"), 0.02);
  a.record_call("stats", 1.0, true);
  ASSERT_TRUE(wait_until([&] { return read_lines(path("log.jsonl")).size() == 1; }));
  a.record_call("stats", 1.0, true);
  ASSERT_TRUE(wait_until([&] { return read_lines(path("log.jsonl")).size() == 2; }));
}

// The interval is an hour, yet lines show up on disk before any explicit flush, so a large queue
// triggers an early append. The final flush writes the rest. session_seq 1 to 10000 in order shows
// the two writes neither overlap nor drop a line.
TEST_F(UsageLogTest, AMegabyteOfQueuedLinesIsAppendedBeforeTheInterval) {
  McpAnalytics a(path("log.jsonl"), 3600);
  constexpr int kCalls = 10000;  // over 2 MB of lines
  for (int i = 0; i < kCalls; ++i) a.record_call("recall", 1.0, true);
  ASSERT_TRUE(wait_until([&] { return !read_lines(path("log.jsonl")).empty(); }));
  a.flush_to_disk();
  const std::vector<std::string> lines = read_lines(path("log.jsonl"));
  ASSERT_EQ(lines.size(), static_cast<size_t>(kCalls));
  for (int i = 0; i < kCalls; ++i)
    ASSERT_EQ(parse_json(lines[i]).get("session_seq")->as_int(), i + 1) << "in order, each once";
}

// 8 threads times 250 calls gives 2000. i % 5 == 0 fails 50 calls per thread, so 400 errors
// (2000/5). The 4 odd threads call recall with result_count 1, giving 1000 recalls with results,
// failed ones included. The 4 even threads call remember with payload_tokens 2, giving 1000 × 2 =
// 2000 written tokens.
TEST_F(UsageLogTest, ConcurrentCallsGetEachSequenceNumberOnce) {
  constexpr int kThreads = 8, kCalls = 250;
  McpAnalytics a(path("log.jsonl"), 0.01);  // flushes race the recording too
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&a, t] {
      for (int i = 0; i < kCalls; ++i) {
        a.record_call(t % 2 ? "recall" : "remember", 1.0, i % 5 != 0,
                      Value(Object{{"result_count", 1}, {"payload_tokens", 2}}));
      }
    });
  }
  for (auto& t : threads) t.join();
  a.flush_to_disk();

  std::set<int64_t> seqs;
  for (const auto& line : read_lines(path("log.jsonl"))) seqs.insert(parse_json(line).get("session_seq")->as_int());
  ASSERT_EQ(seqs.size(), size_t{kThreads * kCalls});
  EXPECT_EQ(*seqs.begin(), 1);
  EXPECT_EQ(*seqs.rbegin(), kThreads * kCalls);

  Value snap = a.snapshot();
  EXPECT_EQ(snap.get("total_calls")->as_int(), kThreads * kCalls);
  EXPECT_EQ(snap.get("total_errors")->as_int(), kThreads * kCalls / 5);
  EXPECT_EQ(snap.get("recall_precision")->get("recalls_with_results")->as_int(), kThreads * kCalls / 2);
  EXPECT_EQ(snap.get("memory_roi")->get("memories_written_tokens")->as_int(), kThreads * kCalls);
}

// Each entry in /proc/self/task is a thread of this process. Its comm file holds the thread name
// followed by a newline.
int threads_named(const std::string& name) {
  int n = 0;
  for (const auto& task : std::filesystem::directory_iterator("/proc/self/task")) {
    std::string comm = read_text((task.path() / "comm").string());
    if (comm == name + "\n") ++n;
  }
  return n;
}

TEST_F(UsageLogTest, FlushThreadIsNamedWithinTheLimitAndEndsOnStop) {
  McpAnalytics a(path("log.jsonl"), 3600);
  // "velk-mcp-analyt" is 15 characters, the most a Linux thread name can hold. The thread exists
  // right after construction, and stop ends it.
  ASSERT_TRUE(wait_until([] { return threads_named("velk-mcp-analyt") == 1; }));
  a.stop();
  EXPECT_TRUE(wait_until([] { return threads_named("velk-mcp-analyt") == 0; }));
  // A second stop has no effect. After stop, recording and an explicit flush still write the line.
  a.stop();

  a.record_call("stats", 1.0, true);  // recording and flushing go on
  a.flush_to_disk();
  EXPECT_EQ(read_lines(path("log.jsonl")).size(), 1u);
}

// Three interval flushes reach the log, yet the depth provider is never called, because no beacon
// is attached to this collector.
TEST_F(UsageLogTest, WithoutBeaconNoHeartbeatAttemptCallsTheDepthProvider) {
  std::atomic<int> provided{0};
  McpAnalytics a(path("log.jsonl"), 0.01);
  a.set_depth_provider([&provided] {
    ++provided;
    return Value(Object{{"total_events", 1}});
  });
  for (size_t n = 1; n <= 3; ++n) {
    a.record_call("stats", 1.0, true);
    ASSERT_TRUE(wait_until([&] { return read_lines(path("log.jsonl")).size() == n; }));
  }
  a.stop();
  EXPECT_EQ(provided.load(), 0);
}

}  // namespace
}  // namespace velk
