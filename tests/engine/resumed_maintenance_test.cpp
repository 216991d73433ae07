// Long maintenance killed half-way: run again, it finishes what the killed
// run began, and the store ends as one run that was never interrupted
// leaves it.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <filesystem>
#include <string_view>
#include <thread>

#include "engine_test_support.h"

namespace velk::testing {
namespace {

// The child dies as kill -9 takes it, just as its write transaction after
// the armed number of commits begins to commit. (The store keeps the commit
// and log hooks for itself; statements are traced.)
std::atomic<int> commits_left{-1};

int on_statement(unsigned, void* db, void* statement, void*) {
  const bool commit = std::string_view(sqlite3_sql(static_cast<sqlite3_stmt*>(statement))) == "COMMIT" &&
                      sqlite3_txn_state(static_cast<sqlite3*>(db), nullptr) == SQLITE_TXN_WRITE;
  if (commit && commits_left.load() >= 0 && commits_left-- == 0) raise(SIGKILL);
  return 0;
}

int trace_connection(sqlite3* db, const char**, const sqlite3_api_routines*) {
  sqlite3_trace_v2(db, SQLITE_TRACE_STMT, on_statement, db);
  return SQLITE_OK;
}

// Runs `operation` on the store in a child process that is killed once
// `commits` of the operation's transactions have committed; true when it
// died so, before the operation returned.
bool killed_after_commits(const std::string& path, int commits, const std::function<void(OndrelDB&)>& operation) {
  const pid_t child = fork();
  if (child == 0) {
    alarm(60);  // a child that hangs dies of this, not of SIGKILL
    sqlite3_auto_extension(reinterpret_cast<void (*)()>(trace_connection));
    OndrelDB db(path);
    commits_left = commits;
    operation(db);
    _exit(0);
  }
  int status = 0;
  waitpid(child, &status, 0);
  return WIFSIGNALED(status) && WTERMSIG(status) == SIGKILL;
}

// Rows of a query on a closed store, one line each.
std::string rows(const std::string& path, const std::string& sql) {
  sqlite3* db = nullptr;
  sqlite3_open((path + "/memory.db").c_str(), &db);
  sqlite3_stmt* s = nullptr;
  sqlite3_prepare_v2(db, sql.c_str(), -1, &s, nullptr);
  std::string out;
  while (sqlite3_step(s) == SQLITE_ROW) {
    for (int i = 0; i < sqlite3_column_count(s); ++i) {
      const unsigned char* text = sqlite3_column_text(s, i);
      out += (i ? "|" : "") + std::string(text ? reinterpret_cast<const char*>(text) : "null");
    }
    out += "\n";
  }
  sqlite3_finalize(s);
  sqlite3_close(db);
  return out;
}

// What maintenance leaves of every record and its history, the clocks and
// the event ids of records it writes aside.
std::string store_state(const std::string& path) {
  return rows(path,
              "SELECT seq, payload, tags, importance_now, deleted_at_ms IS NULL, delete_reason, "
              "superseded_by IS NULL FROM records ORDER BY seq") +
         rows(path, "SELECT seq, kind, detail FROM record_events ORDER BY seq, kind, detail");
}

class ResumedMaintenance : public ::testing::Test {
 protected:
  // A store written once and copied: one copy for a run left alone, one for
  // a run that is killed and run again.
  void copy_base() {
    std::filesystem::copy(base, whole, std::filesystem::copy_options::recursive);
    std::filesystem::copy(base, killed, std::filesystem::copy_options::recursive);
  }

  TempDir dir;
  const std::string base = dir.sub("base"), whole = dir.sub("whole"), killed = dir.sub("killed");
};

Object summarize(OndrelDB& db, const std::string& strategy) {
  return db.call("summarize", {"t"},
                 {{"bucket_hours", 8760}, {"min_records", 5}, {"summarize_after_hours", -1},
                  {"gc_strategy", strategy}})
      .as_object();
}

constexpr int kRecords = 600;

// A pinned record first, then `records` in one bucket, and another tenant's.
void fill_bucket(const std::string& path, int records = kRecords) {
  OndrelDB db(path);
  remember(db, "t", "the deploy checklist", {"pinned"});
  for (int i = 0; i < records; ++i) remember(db, "t", "harbor crane shift " + std::to_string(i), {"crane"}, {}, 0.5);
  remember(db, "other", "another tenant's note");
}

const char* const kHalved = "SELECT count(*) FROM records WHERE importance_now < importance";
const char* const kArchived = "SELECT count(*) FROM records WHERE delete_reason = 'archived'";

// Strategies that change what a summary covers: each batch commits on its
// own, so a kill leaves the bucket's summary written and part of its
// records changed. The next run changes the rest with the summary's own
// strategy, whatever it is asked for, and says so.
TEST_F(ResumedMaintenance, AKilledSummaryIsFinishedByTheNextRun) {
  fill_bucket(base);
  struct Case {
    const char* strategy;
    const char* rerun_strategy;
    const char* changed_sql;  // the covered records the strategy has changed
  };
  const Case cases[] = {
      {"tiered_compaction", "tiered_compaction", kHalved},
      {"tombstone_archive", "tombstone_archive", kArchived},
      {"tombstone_archive", "additive_overlay", kArchived},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.strategy) + ", then " + c.rerun_strategy);
    std::filesystem::remove_all(whole);
    std::filesystem::remove_all(killed);
    copy_base();
    std::string whole_first, whole_again;
    {
      OndrelDB db(whole);
      whole_first = to_json(summarize(db, c.strategy));
      whole_again = to_json(summarize(db, c.rerun_strategy));
    }
    EXPECT_EQ(whole_first,
              R"({"buckets_processed": 1, "buckets_skipped": 0, "records_summarized": 601, "summaries_created": 1})");

    ASSERT_TRUE(killed_after_commits(killed, 3, [&](OndrelDB& db) { summarize(db, c.strategy); }));
    // Half done: the summary is there, part of its records changed.
    const int64_t changed = count_rows(killed, c.changed_sql);
    EXPECT_GT(changed, 0);
    EXPECT_LT(changed, kRecords);
    EXPECT_EQ(count_rows(killed, "SELECT count(*) FROM records WHERE tags LIKE '%summary%'"), 1);
    {
      OndrelDB db(killed);
      // The bucket was summarized before; this run reached the rest of it
      // (the pinned record, first in the bucket, was passed over already).
      EXPECT_EQ(to_json(summarize(db, c.rerun_strategy)),
                R"({"buckets_processed": 1, "buckets_skipped": 0, "records_summarized": )" +
                    std::to_string(kRecords - changed) + R"(, "summaries_created": 0})");
      EXPECT_EQ(to_json(summarize(db, c.rerun_strategy)), whole_again);
    }
    EXPECT_EQ(count_rows(killed, c.changed_sql), kRecords);
    EXPECT_EQ(count_rows(killed, "SELECT count(*) FROM summaries_pending"), 0);
    EXPECT_EQ(store_state(killed), store_state(whole));
  }
}

// Two calls finishing one summary at once, in the finest slices, over
// enough batches to overlap: each record is reached once, its importance
// halved once.
TEST_F(ResumedMaintenance, RacingRunsFinishASummaryOnce) {
  constexpr int kMany = 4000;
  fill_bucket(killed, kMany);
  ASSERT_TRUE(killed_after_commits(killed, 2, [&](OndrelDB& db) { summarize(db, "tiered_compaction"); }));
  const int64_t left = kMany - count_rows(killed, kHalved);
  {
    OndrelDB db(killed);
    OneStepSlices fine;
    std::atomic<int64_t> reached{0};
    std::vector<std::thread> runs;
    for (int i = 0; i < 2; ++i)
      runs.emplace_back([&] { reached += summarize(db, "tiered_compaction")["records_summarized"].as_int(); });
    for (std::thread& run : runs) run.join();
    EXPECT_EQ(reached.load(), left);
  }
  EXPECT_EQ(rows(killed, "SELECT DISTINCT importance_now FROM records WHERE tags = '[\"crane\"]'"), "0.25\n");
}

// A summary forgotten before the next run leaves the rest of its bucket as
// it is: the run finishes nothing and forgets the unfinished work.
TEST_F(ResumedMaintenance, AForgottenSummaryIsNotFinished) {
  fill_bucket(killed);
  ASSERT_TRUE(killed_after_commits(killed, 2, [&](OndrelDB& db) { summarize(db, "tombstone_archive"); }));
  const int64_t archived = count_rows(killed, kArchived);
  {
    OndrelDB db(killed);
    const std::string summary = db.call("get_summaries", {"t"}).as_list()[0].get("event_id")->as_str();
    db.call("soft_delete", {summary});
    EXPECT_EQ(summarize(db, "tombstone_archive")["records_summarized"], Value(0));
  }
  EXPECT_EQ(count_rows(killed, kArchived), archived);
  EXPECT_EQ(count_rows(killed, "SELECT count(*) FROM summaries_pending"), 0);
}

// A rollback hides a batch at a time; killed between batches and run again,
// it hides the rest and brings back what those replaced.
TEST_F(ResumedMaintenance, AKilledRollbackIsFinishedByTheNextRun) {
  constexpr int kLater = 500;
  std::string snapshot;
  {
    OndrelDB db(base);
    std::vector<std::string> kept;
    for (int i = 0; i < 40; ++i) kept.push_back(remember(db, "t", "kept note " + std::to_string(i)));
    snapshot = db.call("create_snapshot", {"t", "before", Value()}).as_str();
    std::string previous;
    for (int i = 0; i < kLater; ++i) {
      const std::string id = remember(db, "t", "later note " + std::to_string(i));
      // Earlier records replaced from both sides of the snapshot.
      if (i % 25 == 0) db.call("supersede", {kept[i / 25], id});
      if (i % 25 == 1) db.call("supersede", {previous, id});
      previous = id;
    }
  }
  copy_base();
  int64_t whole_hidden = 0;
  {
    OndrelDB db(whole);
    whole_hidden = db.call("rollback_to_snapshot", {snapshot, "t"}).as_int();
    EXPECT_EQ(db.call("rollback_to_snapshot", {snapshot, "t"}).as_int(), 0);
  }
  EXPECT_EQ(whole_hidden, kLater);

  ASSERT_TRUE(killed_after_commits(killed, 2, [&](OndrelDB& db) { db.call("rollback_to_snapshot", {snapshot, "t"}); }));
  // Two batches of a hundred records committed before the kill.
  const int64_t hidden_before = count_rows(killed, "SELECT count(*) FROM records WHERE delete_reason = 'rollback'");
  EXPECT_EQ(hidden_before, 200);
  {
    OndrelDB db(killed);
    EXPECT_EQ(db.call("rollback_to_snapshot", {snapshot, "t"}).as_int(), kLater - hidden_before);
    EXPECT_EQ(db.call("rollback_to_snapshot", {snapshot, "t"}).as_int(), 0);
  }
  // Only the rollback that finished is on record, for what it hid itself.
  EXPECT_EQ(rows(killed, "SELECT rolled_back FROM rollbacks"),
            std::to_string(kLater - hidden_before) + "\n0\n");
  EXPECT_EQ(store_state(killed), store_state(whole));
}

}  // namespace
}  // namespace velk::testing
