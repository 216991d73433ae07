// introspect and the extended stats on a real store: the counts equal what
// was written.
#include <gtest/gtest.h>

#include "engine_test_support.h"

namespace velk::testing {
namespace {

// Sends one write to the store and returns what the call gives back, which the tests pass on as a
// cause or to soft_delete. caused_by defaults to no causes, the importance hint to a null Value
// and the type to long_term.
Value write_record(OndrelDB& db, const std::string& tenant, const std::string& text, List tags,
                   List caused_by = {}, Value importance = Value(), const char* mem_type = "long_term") {
  return db.call("write", {},
                 {{"tenant_id", tenant},
                  {"mem_type", mem_type},
                  {"payload", to_json(Object{{"content", text}})},
                  {"tags", tags},
                  {"caused_by", caused_by},
                  {"importance_hint", importance}});
}

// Tenant t gets six records, one of them soft-deleted, so five are counted, and the record of
// tenant other adds to none of t's counts. Tag design counts 3, not 4, and api counts 1 because
// its second record was forgotten. avg_causal_parents is 1.5, from one record with one cause and
// one with two, and the three records without causes are the root events.
TEST(Introspection, CountsEqualWhatWasWritten) {
  TempDir dir;
  OndrelDB db(dir.path());
  Value root = write_record(db, "t", "root decision", {"design", "api"});
  Value child = write_record(db, "t", "follow-up", {"design"}, {root});
  write_record(db, "t", "two parents", {"design"}, {root, child}, 0.2);
  write_record(db, "t", "skill one", {"skill"}, {}, 0.9, "artifact");
  write_record(db, "t", "pinned skill", {"skill", "pinned"}, {}, 0.5, "artifact");
  Value gone = write_record(db, "t", "forgotten", {"api"});
  db.call("soft_delete", {gone});
  write_record(db, "other", "another tenant", {"design"});

  Object r = db.call("introspect", {"t"}).as_object();
  // 0.52 over five records is 2.6 in all. The hints 0.2, 0.9 and 0.5 give 1.6 of that, so the two
  // records written without a hint give 1.0 together.
  EXPECT_EQ(to_json(r),
            R"({"tenant_id": "t", "total_records": 5, "avg_importance": 0.52, "at_risk_count": 1, )"
            R"("skill_stats": {"total_skills": 2, "pinned_skills": 1}, )"
            R"("tag_frequency": [{"tag": "design", "count": 3}, {"tag": "skill", "count": 2}, )"
            R"({"tag": "api", "count": 1}, {"tag": "pinned", "count": 1}], )"
            R"("type_distribution": {"long_term": 3, "artifact": 2}, )"
            R"("causal_stats": {"records_with_causes": 2, "root_events": 3, "root_count": 3, )"
            R"("avg_causal_parents": 1.5}})");

  // An unknown tenant is not an error: every count is zero, the averages are 0.0, and the list and
  // map are empty.
  Object empty = db.call("introspect", {"nobody"}).as_object();
  EXPECT_EQ(to_json(empty),
            R"({"tenant_id": "nobody", "total_records": 0, "avg_importance": 0.0, "at_risk_count": 0, )"
            R"("skill_stats": {"total_skills": 0, "pinned_skills": 0}, "tag_frequency": [], )"
            R"("type_distribution": {}, "causal_stats": {"records_with_causes": 0, "root_events": 0, )"
            R"("root_count": 0, "avg_causal_parents": 0.0}})");
}

// Tenant a has one record and b has two, the first of which is soft-deleted. total_events and
// total_records count all three, while record_count counts only the two live ones.
TEST(Introspection, StatsNamesMapOntoTheStoreAndTheCountsStay) {
  TempDir dir;
  OndrelDB db(dir.path());
  write_record(db, "a", "one", {});
  Value two = write_record(db, "b", "two", {});
  write_record(db, "b", "three", {}, {two});
  db.call("soft_delete", {two});
  Object s = db.call("stats").as_object();
  // Read by the capabilities brief and the beacon's depth figures.
  EXPECT_EQ(s.find("total_events")->as_int(), 3);
  // Two records were written without a cause, only one of them is still live, and the expected
  // count is 1.
  EXPECT_EQ(s.find("causal_roots")->as_int(), 1);
  EXPECT_EQ(s.find("tenants")->as_int(), 2);
  // The landscape's names.
  EXPECT_EQ(s.find("record_count")->as_int(), 2);
  EXPECT_EQ(s.find("total_records")->as_int(), 3);
  EXPECT_EQ(s.find("partition_count")->as_int(), 2);
  EXPECT_EQ(s.find("sstable_count")->as_int(), 0);
  EXPECT_EQ(*s.find("embedder_model_id"), *s.find("embedder"));
  EXPECT_EQ(s.find("vector_index_strategy")->as_str(), "exact");
  // A stable order: the same keys in the same places on every call.
  std::vector<std::string> first, second;
  for (const auto& [k, v] : s) first.push_back(k);
  db.call("introspect", {"a"});
  const Value again = db.call("stats");
  for (const auto& [k, v] : again.as_object()) second.push_back(k);
  EXPECT_EQ(first, second);
  // The one introspect call made above is the only one counted, so the stats calls themselves
  // leave the introspections counter at 1.
  EXPECT_EQ(db.call("stats").get("introspections")->as_int(), 1);
}

}  // namespace
}  // namespace velk::testing
