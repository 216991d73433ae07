// The usage log across process boundaries: the exit hook's last append, and
// server processes appending to one log at the same time.
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdlib>
#include <map>
#include <set>

#include "analytics/mcp_analytics.h"
#include "analytics_fixture.h"
#include "core/exit_hooks.h"
#include "core/json.h"

namespace velk {
namespace {

using namespace analytics_test;

class UsageLogProcessTest : public AnalyticsTest {};

TEST_F(UsageLogProcessTest, ExitWritesQueuedLinesWhileFlushThreadSleeps) {
  const std::string log = path("log.jsonl");
  int status = run_in_child([&] {
    auto* a = new McpAnalytics(log, 3600);  // kept for the life of the process, as the server does
    for (int i = 0; i < 3; ++i) a->record_call("stats", 1.0, true);
    std::exit(0);  // the at-exit hooks must run and the thread must not hold the exit up
  });
  ASSERT_TRUE(WIFEXITED(status)) << status;
  EXPECT_EQ(WEXITSTATUS(status), 0);
  EXPECT_EQ(read_lines(log).size(), 3u);
}

TEST_F(UsageLogProcessTest, ExitHookRetriesAnAppendThatFailedEarlier) {
  const std::string log = path("blocker/log.jsonl");
  write_text(path("blocker"), "");
  int status = run_in_child([&] {
    auto* a = new McpAnalytics(log, 3600);
    a->record_call("stats", 1.0, true);
    try {
      a->flush_to_disk();
    } catch (const std::exception&) {
    }
    a->record_call("stats", 2.0, true);
    std::filesystem::remove(path("blocker"));
    run_exit_hooks();
  });
  ASSERT_TRUE(WIFEXITED(status)) << status;
  auto lines = read_lines(log);
  ASSERT_EQ(lines.size(), 2u);
  EXPECT_EQ(parse_json(lines[0]).get("session_seq")->as_int(), 1);
  EXPECT_EQ(parse_json(lines[1]).get("session_seq")->as_int(), 2);
}

TEST_F(UsageLogProcessTest, SaveHooksWriteWhatIsQueuedAndLeaveTheCollectorWorking) {
  const std::string log = path("log.jsonl");
  int status = run_in_child([&] {
    auto* a = new McpAnalytics(log, 3600);
    a->record_call("stats", 1.0, true);
    a->record_call("stats", 2.0, true);
    run_save_hooks();  // the host's input has ended; a call still runs
    if (read_lines(log).size() != 2) _exit(3);
    a->record_call("stats", 3.0, true);
    run_save_hooks();
    run_exit_hooks();
    {
      McpAnalytics gone(path("other.jsonl"), 3600);
    }
    run_save_hooks();  // a collector that is gone is not reached
  });
  ASSERT_TRUE(WIFEXITED(status)) << status;
  EXPECT_EQ(WEXITSTATUS(status), 0);
  auto lines = read_lines(log);
  ASSERT_EQ(lines.size(), 3u);
  for (int i = 0; i < 3; ++i) EXPECT_EQ(parse_json(lines[i]).get("session_seq")->as_int(), i + 1);
}

TEST_F(UsageLogProcessTest, ConcurrentProcessesNeverInterleaveLines) {
  constexpr int kProcesses = 3, kBatches = 20, kCallsPerBatch = 40;
  const std::string log = path("shared/log.jsonl");
  const std::string tenant(3000, 't');  // batches of ~130 KB, far beyond any stdio buffer
  int go[2];
  ASSERT_EQ(pipe(go), 0);

  std::vector<pid_t> children;
  for (int p = 0; p < kProcesses; ++p) {
    pid_t pid = fork();
    if (pid == 0) {
      close(go[1]);
      McpAnalytics a(log, 3600);
      char c;
      if (read(go[0], &c, 1) != 0) _exit(2);  // wait until every writer is ready
      for (int b = 0; b < kBatches; ++b) {
        for (int i = 0; i < kCallsPerBatch; ++i) a.record_call("recall", 1.0, true, Value(Object{{"tenant", tenant}}));
        a.flush_to_disk();
      }
      _exit(0);
    }
    ASSERT_GT(pid, 0);
    children.push_back(pid);
  }
  close(go[0]);
  close(go[1]);  // releases every writer at once
  for (pid_t pid : children) {
    int status = 0;
    ASSERT_EQ(waitpid(pid, &status, 0), pid);
    ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
  }

  std::map<std::string, std::set<int64_t>> seqs_by_session;
  auto lines = read_lines(log);
  ASSERT_EQ(lines.size(), size_t{kProcesses * kBatches * kCallsPerBatch});
  for (const auto& line : lines) {
    Value v = parse_json(line);
    ASSERT_EQ(v.as_object().size(), 12u);
    ASSERT_EQ(v.get("tenant")->as_str(), tenant);
    seqs_by_session[v.get("session_id")->as_str()].insert(v.get("session_seq")->as_int());
  }
  ASSERT_EQ(seqs_by_session.size(), size_t{kProcesses});
  for (const auto& [session, seqs] : seqs_by_session) EXPECT_EQ(seqs.size(), size_t{kBatches * kCallsPerBatch});
}

}  // namespace
}  // namespace velk
