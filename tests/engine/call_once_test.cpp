// Exactly-once calls: a call's changes and the reply kept under its request
// id are durable together, so a resent call whose first run committed gets
// the kept reply, and one whose first run died before its commit runs anew,
// also when the process is killed at either point.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include "engine_test_support.h"

namespace velk::testing {
namespace {

int64_t total_events(OndrelDB& db) { return db.stats().find("total_events")->as_int(); }

// Runs body in a child process that ends by SIGKILL, as a killed daemon does.
void in_killed_child(const std::function<void()>& body) {
  pid_t child = fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    body();
    kill(getpid(), SIGKILL);
  }
  int status = 0;
  waitpid(child, &status, 0);
  ASSERT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGKILL);
}

TEST(CallOnceTest, AResentChangingCallGetsItsKeptReplyAndRunsNoMore) {
  TempDir dir;
  OndrelDB db(dir.path());
  int runs = 0;
  auto write = [&] {
    ++runs;
    return "stored " + remember(db, "t", "the heron nests by the lake");
  };
  std::string first = db.run_once("req-1", write);
  EXPECT_EQ(db.run_once("req-1", write), first);
  EXPECT_EQ(runs, 1);
  EXPECT_EQ(total_events(db), 1);
  // Another id is another call.
  EXPECT_NE(db.run_once("req-2", write), first);
  EXPECT_EQ(total_events(db), 2);
}

TEST(CallOnceTest, CallsThatChangeNothingOrFailKeepNoReply) {
  TempDir dir;
  OndrelDB db(dir.path());
  remember(db, "t", "the heron nests by the lake");
  int runs = 0;
  auto read = [&] {
    ++runs;
    return std::to_string(recall(db, "t", "heron").size());
  };
  db.run_once("read", read);
  db.run_once("read", read);
  EXPECT_EQ(runs, 2);
  auto failing = [&]() -> std::string {
    ++runs;
    db.call("get_scoped", {}, {{"event_id", 7}, {"tenant_id", "t"}});  // a TypeError
    return "unreached";
  };
  EXPECT_THROW(db.run_once("bad", failing), Error);
  EXPECT_THROW(db.run_once("bad", failing), Error);
  EXPECT_EQ(runs, 4);
  EXPECT_EQ(total_events(db), 1);
}

TEST(CallOnceTest, AKillAfterTheCommitKeepsTheReplyForTheResend) {
  TempDir dir;
  in_killed_child([&] {
    OndrelDB db(dir.path());
    db.run_once("req", [&] { return "stored " + remember(db, "t", "the heron nests by the lake"); });
    // Killed before its reply leaves.
  });
  OndrelDB db(dir.path());
  int runs = 0;
  std::string reply = db.run_once("req", [&] {
    ++runs;
    return std::string("ran again");
  });
  EXPECT_EQ(runs, 0);
  ASSERT_EQ(total_events(db), 1);
  EXPECT_EQ(reply, "stored " + recall(db, "t", "heron")[0].get("event_id")->as_str());
}

TEST(CallOnceTest, AKillBeforeTheCommitLeavesNoTraceAndTheResendRuns) {
  TempDir dir;
  in_killed_child([&] {
    OndrelDB db(dir.path());
    db.run_once("req", [&]() -> std::string {
      remember(db, "t", "a zebra grazes in the savanna");
      kill(getpid(), SIGKILL);  // inside the call, after its write
      return "";
    });
  });
  {
    OndrelDB db(dir.path());
    EXPECT_EQ(total_events(db), 0);
    int runs = 0;
    db.run_once("req", [&] {
      ++runs;
      return "stored " + remember(db, "t", "a giraffe eats acacia leaves");
    });
    EXPECT_EQ(runs, 1);
  }
  // The lost write left no derived index entry behind either: the record
  // that took its place is found by its own words alone.
  OndrelDB db(dir.path());
  EXPECT_TRUE(recall(db, "t", "zebra savanna").empty());
  List found = recall(db, "t", "giraffe acacia");
  ASSERT_EQ(found.size(), 1u);
  EXPECT_EQ(content_of(found[0]), "a giraffe eats acacia leaves");
}

}  // namespace
}  // namespace velk::testing
