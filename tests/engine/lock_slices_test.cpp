// Long operations (summarize, gc_sweep, reembed, detect_skills,
// verify_rebuildable) give the store lock back between slices. Cut into the
// finest slices they answer as in one piece, and writers that run between
// the slices lose nothing and are never undone.
#include <gtest/gtest.h>
#include <malloc.h>

#include <atomic>
#include <filesystem>
#include <set>
#include <thread>


#include "engine/lock_slice.h"
#include "engine_test_support.h"

namespace velk::testing {
namespace {

Value json_of(const Value& text) { return parse_json(text.as_str()); }

// A tenant with a bit of everything the operations look at: low-value
// records alone and in chains, protected and pinned ones, a causal loop's
// worth of children, repeated texts that cluster, and records without
// vectors (written with the embedder off).
void fill(const std::string& path) {
  {
    OndrelDB db(path, {{"embedding", "none"}});
    for (int i = 0; i < 30; ++i) remember(db, "t", "written before vectors, note " + std::to_string(i));
  }
  OndrelDB db(path);
  std::string previous;
  for (int i = 0; i < 400; ++i) {
    const double importance = i % 3 == 0 ? 0.1 : (i % 17 == 0 ? 0.95 : 0.5);
    List tags{"area" + std::to_string(i % 7)};
    if (i % 23 == 0) tags.push_back("pinned");
    List parents;
    if (i % 5 != 0 && !previous.empty()) parents.push_back(previous);
    const std::string text = i % 4 == 0 ? "Rebuilt the search index after the schema migration failed"
                                        : "note " + std::to_string(i) + " about module m" + std::to_string(i % 11);
    previous = remember(db, "t", text, tags, parents, importance);
  }
}

struct Replies {
  std::string verify, skills, reembed, dry_gc, summarize, summaries, gc, stats;
};

Replies run_all(const std::string& path) {
  OndrelDB db(path);
  Replies r;
  r.verify = db.call("verify_rebuildable", {"t"}).as_str();
  r.skills = to_json(db.call("detect_skills", {"t"}, {{"hours", 1}, {"min_occurrences", 2}}));
  r.reembed = db.call("reembed", {"t"}).as_str();
  r.dry_gc = to_json(db.call("gc_sweep", {"t"}, {{"dry_run", true}}));
  r.gc = to_json(db.call("gc_sweep", {"t"}, {{"dry_run", false}}));
  r.summarize = to_json(db.call("summarize", {"t"},
                                {{"bucket_hours", 8760},
                                 {"min_records", 5},
                                 {"summarize_after_hours", -1},
                                 {"gc_strategy", "tiered_compaction"}}));
  const List summaries = db.call("get_summaries", {"t", 5}).as_list();
  for (const Value& s : summaries) r.summaries += s.get("payload")->as_str();
  Object stats = db.stats();
  r.stats = to_json(Object{{"total", *stats.find("total_events")}, {"deleted", *stats.find("deleted_events")}});
  return r;
}

TEST(LockSlices, OneStepSlicesAnswerAsOnePiece) {
  TempDir dir;
  fill(dir.sub("whole"));
  std::filesystem::copy(dir.sub("whole"), dir.sub("sliced"));
  const Replies whole = run_all(dir.sub("whole"));
  Replies sliced;
  {
    OneStepSlices fine;
    sliced = run_all(dir.sub("sliced"));
  }
  // The store saw work to do in each.
  EXPECT_EQ(json_of(Value(whole.reembed)).get("embedded")->as_int(), 30);
  EXPECT_GT(parse_json(whole.gc).get("deleted")->as_int(), 20);
  EXPECT_NE(whole.skills, "[]");
  EXPECT_NE(whole.summaries, "");
  EXPECT_EQ(sliced.verify, whole.verify);
  EXPECT_EQ(sliced.skills, whole.skills);
  EXPECT_EQ(sliced.reembed, whole.reembed);
  EXPECT_EQ(sliced.dry_gc, whole.dry_gc);
  EXPECT_EQ(sliced.gc, whole.gc);
  EXPECT_EQ(sliced.summarize, whole.summarize);
  EXPECT_EQ(sliced.summaries, whole.summaries);
  EXPECT_EQ(sliced.stats, whole.stats);
}

// A writer gives children to low-value records, oldest first, while the
// sweep deletes them newest first: no record is deleted once a child of it
// was written, and every write is kept.
TEST(LockSlices, SweepNeverDeletesARecordAfterItGotAChild) {
  TempDir dir;
  constexpr int kLow = 2000;
  {
    OndrelDB db(dir.path());
    std::vector<std::string> low;
    for (int i = 0; i < kLow; ++i) low.push_back(remember(db, "t", "low value note " + std::to_string(i), {}, {}, 0.1));
    OneStepSlices fine;
    std::atomic<bool> sweeping{true};
    std::atomic<size_t> written{0};
    std::vector<std::string> children(low.size());
    std::thread writer([&] {
      for (size_t i = 0; sweeping && i < low.size(); written = ++i)
        children[i] = remember(db, "t", "follow-up", {}, {low[i]});
    });
    while (written == 0) std::this_thread::yield();
    const int64_t deleted = db.call("gc_sweep", {"t"}, {{"dry_run", false}}).as_object()["deleted"].as_int();
    sweeping = false;
    writer.join();
    int64_t left = 0;
    for (const std::string& id : low) left += !db.call("get_scoped", {id, "t"}).is_null();
    EXPECT_EQ(left + deleted, kLow);
    for (size_t i = 0; i < written; ++i) EXPECT_FALSE(db.call("get_scoped", {children[i], "t"}).is_null());
    EXPECT_GT(written.load(), 0u);
  }
  EXPECT_EQ(count_rows(dir.path(),
                       "SELECT count(*) FROM record_events e JOIN records p ON p.seq = e.seq "
                       "JOIN records c ON instr(c.caused_by, p.event_id) > 0 WHERE e.kind = 'gc' AND c.hlc < e.hlc"),
            0);
}

// Two summarize calls racing over the same buckets, with writes between
// their slices: each bucket gets one summary, and nothing written is lost.
TEST(LockSlices, RacingSummariesWriteEachBucketOnce) {
  TempDir dir;
  OndrelDB db(dir.path());
  for (int i = 0; i < 200; ++i) remember(db, "t", "old note " + std::to_string(i));
  std::this_thread::sleep_for(std::chrono::milliseconds(5));
  OneStepSlices fine;
  auto summarize = [&] {
    return db.call("summarize", {"t"},
                   {{"bucket_hours", 8760}, {"min_records", 5}, {"summarize_after_hours", 0},
                    {"gc_strategy", "tombstone_archive"}})
        .as_object()["summaries_created"]
        .as_int();
  };
  std::atomic<int64_t> created{0};
  std::vector<std::thread> threads;
  for (int i = 0; i < 2; ++i) threads.emplace_back([&] { created += summarize(); });
  std::vector<std::string> written;
  threads.emplace_back([&] {
    for (int i = 0; i < 100; ++i) written.push_back(remember(db, "t", "new note " + std::to_string(i)));
  });
  for (std::thread& t : threads) t.join();
  EXPECT_EQ(created.load(), 1);
  List summaries = db.call("get_summaries", {"t", 10}).as_list();
  ASSERT_EQ(summaries.size(), 1u);
  // A note is kept, or covered by the summary when the writer came first to
  // the bucket (on a busy machine the threads start in any order).
  std::set<std::string> parents;
  for (const Value& p : summaries[0].get("caused_by")->as_list()) parents.insert(p.as_str());
  for (const std::string& id : written)
    EXPECT_TRUE(parents.count(id) || !db.call("get_scoped", {id, "t"}).is_null()) << id;
  // What it covered is archived once each (the notes written before the
  // call began at least), and nothing else.
  const int64_t covered = parse_json(summaries[0].get("payload")->as_str()).get("record_count")->as_int();
  EXPECT_GE(covered, 200);
  EXPECT_EQ(static_cast<int64_t>(parents.size()), covered);
  EXPECT_EQ(db.stats().find("deleted_events")->as_int(), covered);
}

// A rollback in the finest slices while a writer goes on: everything
// written after the snapshot and before the rollback began goes, what
// replaced an earlier record brings that one back, and what the writer adds
// once it has begun stays, with the chain intact.
TEST(LockSlices, RollbackHidesWhatCameBeforeItAndKeepsWhatCameDuringIt) {
  TempDir dir;
  OndrelDB db(dir.path());
  std::vector<std::string> kept;
  for (int i = 0; i < 50; ++i) kept.push_back(remember(db, "t", "kept note " + std::to_string(i)));
  const std::string snapshot = db.call("create_snapshot", {"t", "before", Value()}).as_str();
  constexpr int kLater = 300;
  for (int i = 0; i < kLater; ++i) {
    std::string id = remember(db, "t", "later note " + std::to_string(i));
    if (i % 10 == 0) db.call("supersede", {kept[i / 10], id});
  }
  OneStepSlices fine;
  std::atomic<bool> rolling{true};
  std::vector<std::string> during;
  std::thread writer([&] {
    while (rolling || during.empty()) during.push_back(remember(db, "t", "written during the rollback"));
  });
  const Value hidden = db.call("rollback_to_snapshot", {snapshot, "t"});
  rolling = false;
  writer.join();
  // The writer's first notes may have come before the rollback began.
  const size_t early = static_cast<size_t>(hidden.as_int() - kLater);
  ASSERT_LE(early, during.size());
  EXPECT_EQ(db.call("query", {"t", Value(), 10000}).as_list().size(), kept.size() + during.size() - early);
  for (const std::string& id : kept) EXPECT_EQ(db.call("get_scoped", {id, "t"}).get("superseded_by"), nullptr);
  for (size_t i = 0; i < during.size(); ++i)
    EXPECT_EQ(db.call("get_scoped", {during[i], "t"}).is_null(), i < early) << i;
  EXPECT_EQ(db.call("recall_consistency_check", {"t", Value()}).as_object()["intact"], Value(true));
  db.close();
  EXPECT_EQ(count_rows(dir.path(), "SELECT rolled_back FROM rollbacks"), hidden.as_int());
}

}  // namespace
}  // namespace velk::testing

namespace velk::testing {
namespace {

// The chain check frees a small block or two per record; left to glibc, they
// are merged by the next large allocation, whatever lock it runs under.
TEST(LockSlices, VerifyingLeavesNoFreedBlocksForALaterAllocationToMerge) {
  TempDir dir;
  OndrelDB db(dir.sub("s"));
  for (int i = 0; i < 3000; ++i) remember(db, "t", "note " + std::to_string(i));
  db.call("verify_rebuildable", {"t"});
  EXPECT_LT(mallinfo2().fsmblks, size_t{64} << 10);
}

}  // namespace
}  // namespace velk::testing
