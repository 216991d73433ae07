// soft_delete, supersede and revoke: what each returns and how the changed
// records read afterwards.
#include <gtest/gtest.h>

#include <thread>

#include "engine/ids_and_clock.h"
#include "engine_test_support.h"

namespace velk::testing {
namespace {

// Fixture with a fresh store for each test, plus two probes that tell whether an id is still
// visible through recall or through a plain tenant query.
class ChangesTest : public ::testing::Test {
 protected:
  // Recalls query for tenant "t" and reports whether any result carries id; extra is passed
  // through to the recall, so a caller can add keys such as as_of_ms to recall as of an earlier
  // time.
  bool recalled(const std::string& query, const std::string& id, Object extra = {}) {
    for (const Value& r : recall(db, "t", query, extra))
      if (r.get("event_id")->as_str() == id) return true;
    return false;
  }
  // Reads the unranked query listing of tenant "t", so visibility is checked apart from recall
  // scoring.
  bool listed(const std::string& id) {
    Value records = db.call("query", {}, {{"tenant_id", "t"}});
    for (const Value& r : records.as_list())
      if (r.get("event_id")->as_str() == id) return true;
    return false;
  }

  // Declared before db, so the directory exists when the store opens and outlives the store at
  // teardown, because members are destroyed in reverse order.
  TempDir dir;
  OndrelDB db{dir.path()};
};

TEST_F(ChangesTest, SoftDeleteHidesTheRecordFromEveryReadAndIsIdempotent) {
  std::string id = remember(db, "t", "the staging database password rotates monthly");
  // The child names id as its parent, which shows that deleting a parent does not hide what was
  // derived from it.
  std::string child = remember(db, "t", "rotation reminder", {}, List{id});
  int64_t before = wall_clock_ms();
  // soft_delete returns the deletion time in wall-clock milliseconds; the bounds allow one
  // millisecond of slack on each side of the call.
  Value at = db.call("soft_delete", {id});
  EXPECT_GE(at.as_int(), before - 1);
  EXPECT_LE(at.as_int(), wall_clock_ms() + 1);
  EXPECT_FALSE(recalled("staging database password", id));
  EXPECT_FALSE(listed(id));
  EXPECT_TRUE(listed(child));
  EXPECT_TRUE(db.call("get_scoped", {id, "t"}).is_null());
  // A second delete of the same id returns the first deletion time, not a new one.
  EXPECT_EQ(db.call("soft_delete", {id}), at);
  EXPECT_EQ(error_of([&] { db.call("soft_delete", {"nope"}); }), "KeyError: no memory with event id 'nope'");
}

TEST_F(ChangesTest, SupersededRecordLeavesCurrentRecallButHistoricalRecallFindsIt) {
  std::string old_id = remember(db, "t", "the API rate limit is 100 requests per minute");
  // The 5 ms pauses keep between strictly after the old write and strictly before the new one, so
  // as_of_ms=between sees only the old record.
  std::this_thread::sleep_for(std::chrono::milliseconds(5));
  int64_t between = wall_clock_ms();
  std::this_thread::sleep_for(std::chrono::milliseconds(5));
  std::string new_id = remember(db, "t", "the API rate limit is now 500 requests per minute");
  std::this_thread::sleep_for(std::chrono::milliseconds(5));
  int64_t at = db.call("supersede", {old_id, new_id}).as_int();
  EXPECT_GT(at, between);

  EXPECT_FALSE(recalled("API rate limit", old_id));
  EXPECT_TRUE(recalled("API rate limit", new_id));
  // As the store stood before the supersession (and before the new record).
  EXPECT_TRUE(recalled("API rate limit", old_id, {{"as_of_ms", between}}));
  EXPECT_FALSE(recalled("API rate limit", new_id, {{"as_of_ms", between}}));
  // The supersession takes effect at exactly at: one millisecond earlier the old record still
  // answers, and at at itself it no longer does.
  EXPECT_TRUE(recalled("API rate limit", old_id, {{"as_of_ms", at - 1}}));
  EXPECT_FALSE(recalled("API rate limit", old_id, {{"as_of_ms", at}}));
  // Still stored, and it says what replaced it.
  Value r = db.call("get_scoped", {old_id, "t"});
  EXPECT_EQ(r.get("superseded_by")->as_str(), new_id);
  EXPECT_EQ(r.get("superseded_at_ms")->as_int(), at);
  // Superseding again with the same pair returns the original time rather than a new one.
  EXPECT_EQ(db.call("supersede", {old_id, new_id}).as_int(), at);
}

TEST_F(ChangesTest, SupersessionRefusesWhatCannotBeMeant) {
  std::string a = remember(db, "t", "a");
  std::string b = remember(db, "t", "b");
  std::string foreign = remember(db, "u", "c");
  EXPECT_EQ(error_of([&] {
              db.call("supersede", {a, a});
            }),
            "ValueError: a memory cannot supersede itself: " + a);
  EXPECT_EQ(error_of([&] {
              db.call("supersede", {a, "missing"});
            }),
            "KeyError: no memory with event id 'missing'");
  EXPECT_EQ(error_of([&] {
              db.call("supersede", {a, foreign});
            }),
            "ValueError: memories " + a + " and " + foreign + " belong to different tenants");
  // Once a is superseded by b, a may not in turn replace b; the error names a, the superseded one,
  // not b.
  db.call("supersede", {a, b});
  EXPECT_EQ(error_of([&] {
              db.call("supersede", {b, a});
            }),
            "ValueError: memory " + a + " is itself superseded and cannot replace another");
}

TEST_F(ChangesTest, RevokeTombstonesTheMemoryAndItsDirectDerivationsWithACertificate) {
  // root has two direct derivations, and one of those has its own child; the grandchild and the
  // unrelated memory show how far revoke reaches.
  std::string root = remember(db, "t", "belief: the cache is safe to disable");
  std::string child1 = remember(db, "t", "so we disabled the cache", {}, List{root});
  std::string child2 = remember(db, "t", "latency went up", {}, List{root});
  std::string grandchild = remember(db, "t", "we added servers because latency went up", {}, List{child2});
  std::string unrelated = remember(db, "t", "lunch is at noon");
  // child1 is soft-deleted beforehand, yet it still appears in both closure and tombstoned below.
  db.call("soft_delete", {child1});

  Value cert = db.call("revoke", {root});
  EXPECT_EQ(cert.get("revoked_event_id")->as_str(), root);
  EXPECT_EQ(cert.get("tenant_id")->as_str(), "t");
  // The closure stops at direct derivations: the grandchild stays stored and is only counted as a
  // residual reference.
  EXPECT_EQ(cert.get("closure")->as_list(), (List{root, child1, child2}));
  EXPECT_EQ(cert.get("tombstoned")->as_list(), (List{root, child1, child2}));
  EXPECT_EQ(cert.get("residual_references")->as_int(), 1);  // the grandchild still names child2
  EXPECT_EQ(cert.get("integrity_digest")->as_str().size(), 64u);
  // The certificate survives a JSON round trip unchanged.
  EXPECT_EQ(parse_json(to_json(cert)), cert);

  for (const std::string& id : {root, child1, child2})
    EXPECT_TRUE(db.call("get_scoped", {id, "t"}).is_null());
  EXPECT_FALSE(db.call("get_scoped", {grandchild, "t"}).is_null());
  EXPECT_FALSE(db.call("get_scoped", {unrelated, "t"}).is_null());
  EXPECT_FALSE(recalled("cache safe disable", root));
  // Counts the three records tombstoned by the first revoke.
  EXPECT_EQ(db.stats().find("revoked_events")->as_int(), 3);

  // Revoking again tombstones nothing new, and the digests differ.
  Value again = db.call("revoke", {root});
  EXPECT_TRUE(again.get("tombstoned")->as_list().empty());
  EXPECT_EQ(again.get("already_tombstoned")->as_list().size(), 3u);
  // The digest differs between the two certificates even though the closure is the same.
  EXPECT_NE(again.get("integrity_digest")->as_str(), cert.get("integrity_digest")->as_str());
}

TEST_F(ChangesTest, CausalLinksNeverCrossTenants) {
  // A caller may name another tenant's memory as a parent; the name is kept,
  // but no link is made, so revoking that memory leaves this one alone, also
  // after the links are rebuilt at open.
  std::string before_open = remember(db, "u", "the other tenant's belief");
  std::string after_open = remember(db, "u", "another belief of theirs");
  std::string mine = remember(db, "t", "a note naming their memories", {}, List{before_open, after_open});
  // The closure holds only before_open, and no residual reference is counted, because naming a
  // parent of another tenant made no link.
  Value cert = db.call("revoke", {before_open});
  EXPECT_EQ(cert.get("closure")->as_list(), List{before_open});
  EXPECT_EQ(cert.get("residual_references")->as_int(), 0);
  // The second revoke runs on a reopened store, so it checks the links as rebuilt at open rather
  // than as they were made at write time.
  db.close();
  OndrelDB again(dir.path());
  EXPECT_EQ(again.call("revoke", {after_open}).get("closure")->as_list(), List{after_open});
  Value record = again.call("get_scoped", {mine, "t"});
  ASSERT_TRUE(record.is_object());
  // The parent names themselves are kept verbatim and in the order given.
  EXPECT_EQ(record.get("caused_by")->as_list(), (List{before_open, after_open}));
}

}  // namespace
}  // namespace velk::testing
