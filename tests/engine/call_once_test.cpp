// Exactly-once calls: a call's changes and the reply kept under its request
// id are durable together, so a resent call whose first run committed gets
// the kept reply, and one whose first run died before its commit runs anew,
// also when the process is killed at either point.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <sqlite3.h>

#include "engine/ids_and_clock.h"
#include "engine_test_support.h"

namespace velk::testing {
namespace {

int64_t total_events(OndrelDB& db) { return db.stats().find("total_events")->as_int(); }

// A write's key: its request id, bound to one operation and its arguments.
CallKey key(const std::string& request_id, const std::string& arguments = "{}") {
  return CallKey{request_id, "write", arguments};
}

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

// A kept reply answers only the call it was kept for: the same id with
// another operation or other arguments is a client's fault, refused without
// running anything.
TEST(CallOnceTest, AResentChangingCallGetsItsKeptReplyAndRunsNoMore) {
  TempDir dir;
  OndrelDB db(dir.path());
  int runs = 0;
  auto write = [&] {
    ++runs;
    return "stored " + remember(db, "t", "the heron nests by the lake");
  };
  std::string first = db.run_once(key("req-1"), write);
  EXPECT_EQ(db.run_once(key("req-1"), write), first);
  struct Case {
    const char* name;
    CallKey key;
    std::string error;
  };
  const Case cases[] = {
      {"another operation", {"req-1", "soft_delete", "{}"},
       "IdempotencyConflictError: request id 'req-1' was used for a call of 'write'; a resend must repeat "
       "the same call"},
      {"other arguments", key("req-1", R"({"content": "crane"})"),
       "IdempotencyConflictError: request id 'req-1' was used for a call of 'write' with other arguments; "
       "a resend must repeat the same call"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(error_of([&] { db.run_once(c.key, write); }), c.error);
  }
  EXPECT_EQ(runs, 1);
  EXPECT_EQ(total_events(db), 1);
  // Another id is another call.
  EXPECT_NE(db.run_once(key("req-2"), write), first);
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
  db.run_once(key("read"), read);
  db.run_once(key("read"), read);
  EXPECT_EQ(runs, 2);
  auto failing = [&]() -> std::string {
    ++runs;
    db.call("get_scoped", {}, {{"event_id", 7}, {"tenant_id", "t"}});  // a TypeError
    return "unreached";
  };
  EXPECT_THROW(db.run_once(key("bad"), failing), Error);
  EXPECT_THROW(db.run_once(key("bad"), failing), Error);
  EXPECT_EQ(runs, 4);
  EXPECT_EQ(total_events(db), 1);
}

TEST(CallOnceTest, AKillAfterTheCommitKeepsTheReplyForTheResend) {
  TempDir dir;
  in_killed_child([&] {
    OndrelDB db(dir.path());
    db.run_once(key("req"), [&] { return "stored " + remember(db, "t", "the heron nests by the lake"); });
    // Killed before its reply leaves.
  });
  OndrelDB db(dir.path());
  int runs = 0;
  std::string reply = db.run_once(key("req"), [&] {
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
    db.run_once(key("req"), [&]() -> std::string {
      remember(db, "t", "a zebra grazes in the savanna");
      kill(getpid(), SIGKILL);  // inside the call, after its write
      return "";
    });
  });
  {
    OndrelDB db(dir.path());
    EXPECT_EQ(total_events(db), 0);
    int runs = 0;
    db.run_once(key("req"), [&] {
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

// Replies kept by an engine that did not yet bind them to their call are
// answered as before, whatever the resend names: their ids were made for
// one call each, and they expire with the rest.
TEST(CallOnceTest, RepliesKeptBeforeTheBindingAreStillAnswered) {
  TempDir dir;
  { OndrelDB db(dir.path()); }
  {
    // The table as the older engine left it, with one reply in it.
    sqlite3* raw = nullptr;
    ASSERT_EQ(sqlite3_open((dir.path() + "/memory.db").c_str(), &raw), SQLITE_OK);
    const std::string sql =
        "ALTER TABLE call_replies DROP COLUMN operation; "
        "ALTER TABLE call_replies DROP COLUMN arguments_digest; "
        "INSERT INTO call_replies(request_id, reply, at_ms) VALUES('old', 'the kept reply', " +
        std::to_string(wall_clock_ms()) + ");";
    EXPECT_EQ(sqlite3_exec(raw, sql.c_str(), nullptr, nullptr, nullptr), SQLITE_OK) << sqlite3_errmsg(raw);
    sqlite3_close(raw);
  }
  OndrelDB db(dir.path());
  int runs = 0;
  std::string reply = db.run_once(key("old"), [&] {
    ++runs;
    return std::string("ran again");
  });
  EXPECT_EQ(reply, "the kept reply");
  EXPECT_EQ(runs, 0);
  // New replies are bound again.
  db.run_once(key("new"), [&] { return "stored " + remember(db, "t", "the heron nests by the lake"); });
  EXPECT_EQ(error_of([&] { db.run_once(key("new", "[]"), [] { return std::string(); }); }).substr(0, 25),
            "IdempotencyConflictError:");
}

}  // namespace
}  // namespace velk::testing
