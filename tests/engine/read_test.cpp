// get_scoped and query: tenant isolation, deletion, order, filters and the
// shape of a record.
#include <gtest/gtest.h>

#include "engine_test_support.h"

namespace velk::testing {
namespace {

// Each test gets a fresh store in its own temporary directory; dir is declared before db so that
// its path exists when db is constructed, since members initialise in declaration order.
class ReadTest : public ::testing::Test {
 protected:
  TempDir dir;
  OndrelDB db{dir.path()};
};

TEST_F(ReadTest, GetScopedReturnsTheRecordOnlyToItsTenantAndNeverWhenDeleted) {
  std::string id = remember(db, "alice", "alice's note", List{"x"});
  Value found = db.call("get_scoped", {id, "alice"});
  ASSERT_TRUE(found.is_object());
  EXPECT_EQ(found.get("event_id")->as_str(), id);
  // The record is found by id yet withheld from another tenant, just as an id that was never
  // written is.
  EXPECT_TRUE(db.call("get_scoped", {id, "bob"}).is_null());
  EXPECT_TRUE(db.call("get_scoped", {"no-such-id", "alice"}).is_null());
  db.call("soft_delete", {id});
  EXPECT_TRUE(db.call("get_scoped", {id, "alice"}).is_null());
}

TEST_F(ReadTest, RecordCarriesItsFieldsAsWritten) {
  std::string parent = remember(db, "t", "parent");
  // caused_by names an id that was never written, and the record keeps it unchanged beside the
  // real parent.
  Value id = db.call("write", {},
                     {{"tenant_id", "t"},
                      {"scope", "org"},
                      {"mem_type", "artifact"},
                      {"payload", "{\"a\": 1}"},
                      {"tags", List{"b", "a"}},
                      {"caused_by", List{parent, "unknown-parent"}},
                      {"importance_hint", 0.7},
                      {"actor", "claude"}});
  Value r = db.call("get_scoped", {id, "t"});
  EXPECT_EQ(r.get("payload")->as_str(), "{\"a\": 1}");
  // Tags come back in the order written, not sorted.
  EXPECT_EQ(r.get("tags")->as_list(), (List{"b", "a"}));
  EXPECT_EQ(r.get("caused_by")->as_list(), (List{parent, "unknown-parent"}));
  EXPECT_DOUBLE_EQ(r.get("importance")->as_double(), 0.7);
  EXPECT_EQ(r.get("actor")->as_str(), "claude");
  EXPECT_EQ(r.get("scope")->as_str(), "org");
  EXPECT_EQ(r.get("mem_type")->as_str(), "artifact");
  EXPECT_EQ(r.get("tenant_id")->as_str(), "t");
  EXPECT_TRUE(r.get("ts")->is_small_int());
  // write_ts_packed holds ts above its low 16 bits: a ts of 1000 packs as 1000 << 16 plus the low
  // bits, and shifting right by 16 gives 1000 back.
  EXPECT_EQ(r.get("write_ts_packed")->as_int() >> 16, r.get("ts")->as_int());
  // A record is a plain value: it survives the daemon's JSON round trip.
  EXPECT_EQ(parse_json(to_json(r)), r);
}

TEST_F(ReadTest, QueryListsLiveRecordsNewestFirstWithScopeAndLimit) {
  std::vector<std::string> ids;
  for (int i = 0; i < 5; ++i) {
    // Even i goes to workspace and odd i to user, so ids[1] and ids[3] are the user records.
    Value id = db.call("write", {},
                       {{"tenant_id", "t"},
                        {"scope", i % 2 ? "user" : "workspace"},
                        {"payload", "{\"n\": " + std::to_string(i) + "}"}});
    ids.push_back(id.as_str());
  }
  remember(db, "other", "not mine");
  // Deleting the newest leaves four live records, listed as ids[3] down to ids[0].
  db.call("soft_delete", {ids[4]});

  List all = db.call("query", {}, {{"tenant_id", "t"}, {"limit", 10}}).as_list();
  ASSERT_EQ(all.size(), 4u);
  for (size_t i = 0; i < all.size(); ++i) EXPECT_EQ(all[i].get("event_id")->as_str(), ids[3 - i]);

  List users = db.call("query", {}, {{"tenant_id", "t"}, {"scope", "user"}, {"limit", 10}}).as_list();
  ASSERT_EQ(users.size(), 2u);
  EXPECT_EQ(users[0].get("event_id")->as_str(), ids[3]);

  EXPECT_EQ(db.call("query", {}, {{"tenant_id", "t"}, {"limit", 2}}).as_list().size(), 2u);
  // A limit of zero gives an empty list, not all records.
  EXPECT_TRUE(db.call("query", {}, {{"tenant_id", "t"}, {"limit", 0}}).as_list().empty());
  EXPECT_TRUE(db.call("query", {}, {{"tenant_id", "nobody"}}).as_list().empty());
  // An empty scope filters nothing, so all four live records come back.
  EXPECT_EQ(db.call("query", {}, {{"tenant_id", "t"}, {"scope", ""}}).as_list().size(), 4u);
  EXPECT_EQ(
      error_of([&] {
        // An unknown scope raises a ValueError naming the four accepted scopes.
        db.call("query", {}, {{"tenant_id", "t"}, {"scope", "galaxy"}});
      }),
      "ValueError: invalid scope 'galaxy': expected one of 'user', 'workspace', 'org', 'public_template'");
}

}  // namespace
}  // namespace velk::testing
