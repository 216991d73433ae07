// summarize, get_summaries and detect_skills on a real store.
#include <gtest/gtest.h>

#include <filesystem>
#include <random>
#include <set>

#include "engine_test_support.h"

namespace velk::testing {
namespace {

class Summaries : public ::testing::Test {
 protected:
  // 24 ordinary records, one pinned and one skill in tenant `tenant`.
  std::vector<std::string> fill(const std::string& tenant) {
    std::vector<std::string> ids;
    for (int i = 0; i < 24; ++i)
      ids.push_back(remember(db, tenant, "Reviewed the billing invoice export batch " + std::to_string(i),
                             {"billing", i % 2 ? "review" : "export"}, {}, 0.6));
    pinned = remember(db, tenant, "Never delete the billing audit table", {"pinned"});
    skill = remember(db, tenant, "How to export invoices", {"skill"});
    return ids;
  }
  Object summarize(const std::string& tenant, const std::string& strategy = "additive_overlay") {
    // One bucket a year wide, with an age limit an hour ahead: every record
    // written here is in it, however fast the test runs.
    return db.call("summarize", {tenant},
                   {{"bucket_hours", 8760}, {"min_records", 5}, {"summarize_after_hours", -1},
                    {"gc_strategy", strategy}})
        .as_object();
  }
  double importance(const std::string& tenant, const std::string& id) {
    return db.call("get_scoped", {id, tenant}).get("importance")->as_double();
  }

  TempDir dir;
  OndrelDB db{dir.path()};
  std::string pinned, skill;
};

TEST_F(Summaries, OneSummaryPerBucketAndASecondRunCreatesNothing) {
  std::vector<std::string> ids = fill("t");
  EXPECT_EQ(to_json(summarize("t")),
            R"({"buckets_processed": 1, "buckets_skipped": 0, "records_summarized": 25, "summaries_created": 1})");
  EXPECT_EQ(to_json(summarize("t")),
            R"({"buckets_processed": 1, "buckets_skipped": 1, "records_summarized": 0, "summaries_created": 0})");

  List summaries = db.call("get_summaries", {"t"}).as_list();
  ASSERT_EQ(summaries.size(), 1u);
  const Value& s = summaries[0];
  Value payload = parse_json(s.get("payload")->as_str());
  EXPECT_EQ(payload.get("record_count")->as_int(), 25);
  EXPECT_EQ(to_json(*s.get("tags")), R"(["summary", "billing", "export", "review"])");
  std::set<std::string> parents;
  for (const Value& p : s.get("caused_by")->as_list()) parents.insert(p.as_str());
  EXPECT_EQ(parents.size(), 25u);
  EXPECT_TRUE(parents.count(ids[0]) && parents.count(pinned) && !parents.count(skill));
  EXPECT_NE(payload.get("summary")->as_str().find("invoice"), std::string::npos);

  // Recall finds it among the memories.
  bool found = false;
  for (const Value& r : recall(db, "t", "billing invoice summary", {{"top_k", 50}}))
    found = found || r.get("event_id")->as_str() == s.get("event_id")->as_str();
  EXPECT_TRUE(found);
  EXPECT_TRUE(db.call("get_summaries", {"other"}).as_list().empty());
  EXPECT_TRUE(db.call("get_summaries", {"t"}, {{"limit", 0}}).as_list().empty());
  // Its chain hash, worked out in two parts, verifies as any other's.
  remember(db, "t", "written after the summary");
  EXPECT_EQ(db.call("recall_consistency_check", {"t", Value()}).as_object()["intact"], Value(true));
}

TEST_F(Summaries, TooYoungOrTooFewRecordsAreLeftAlone) {
  fill("t");
  Object young = db.call("summarize", {"t"}, {{"min_records", 5}}).as_object();  // 72 hours by default
  EXPECT_EQ(young.find("buckets_processed")->as_int(), 0);
  Object few = db.call("summarize", {"t"}, {{"bucket_hours", 8760}, {"min_records", 26},
                                             {"summarize_after_hours", -1}})
                   .as_object();
  EXPECT_EQ(to_json(few),
            R"({"buckets_processed": 1, "buckets_skipped": 1, "records_summarized": 0, "summaries_created": 0})");
}

TEST_F(Summaries, EachStrategyTreatsTheOriginalsItsWay) {
  std::vector<std::string> kept = fill("keep");
  summarize("keep", "additive_overlay");
  EXPECT_DOUBLE_EQ(importance("keep", kept[3]), 0.6);

  std::vector<std::string> tiered = fill("tier");
  const std::string tier_pinned = pinned, tier_skill = skill;
  summarize("tier", "tiered_compaction");
  EXPECT_DOUBLE_EQ(importance("tier", tiered[3]), 0.3);
  EXPECT_DOUBLE_EQ(importance("tier", tier_pinned), 0.5);
  EXPECT_DOUBLE_EQ(importance("tier", tier_skill), 0.5);

  const int64_t deleted_before = db.call("stats").get("deleted_events")->as_int();
  std::vector<std::string> archived = fill("arch");
  summarize("arch", "tombstone_archive");
  for (const std::string& id : archived) EXPECT_TRUE(db.call("get_scoped", {id, "arch"}).is_null());
  EXPECT_FALSE(db.call("get_scoped", {pinned, "arch"}).is_null());
  EXPECT_FALSE(db.call("get_scoped", {skill, "arch"}).is_null());
  EXPECT_EQ(db.call("stats").get("deleted_events")->as_int() - deleted_before, 24);
  // Archived, not erased: the summary still names them, and a rerun skips the bucket.
  EXPECT_EQ(db.call("get_summaries", {"arch"}).as_list()[0].get("caused_by")->as_list().size(), 25u);
  EXPECT_EQ(summarize("arch", "tombstone_archive").find("summaries_created")->as_int(), 0);
}

TEST_F(Summaries, AnUnknownStrategyWritesNothing) {
  fill("t");
  const int64_t before = db.call("stats").get("total_events")->as_int();
  EXPECT_EQ(error_of([&] { summarize("t", "delete_everything"); }),
            "ValueError: invalid gc_strategy 'delete_everything': expected one of 'additive_overlay', "
            "'tiered_compaction', 'tombstone_archive'");
  EXPECT_EQ(db.call("stats").get("total_events")->as_int(), before);
}

TEST_F(Summaries, EngineBoundsAreClearErrors) {
  fill("t");
  const std::pair<Object, std::string> cases[] = {
      {{{"bucket_hours", 0}}, "ValueError: bucket_hours must be at least 1"},
      {{{"min_records", -3}}, "ValueError: min_records must be at least 1"},
  };
  for (const auto& [kwargs, error] : cases)
    EXPECT_EQ(error_of([&] { db.call("summarize", {"t"}, kwargs); }), error);
  // An age beyond any clock reaches nothing; a huge bucket is one bucket.
  EXPECT_EQ(db.call("summarize", {"t"}, {{"summarize_after_hours", INT64_MAX}}).get("buckets_processed")->as_int(), 0);
  EXPECT_EQ(db.call("summarize", {"t"}, {{"bucket_hours", INT64_MAX}, {"summarize_after_hours", INT64_MIN},
                                         {"min_records", 1}})
                .get("summaries_created")->as_int(),
            1);
  EXPECT_EQ(error_of([&] { db.call("detect_skills", {"t"}, {{"similarity_threshold", 1.5}}); }),
            "ValueError: similarity_threshold must be 0.0-1.0");
}

// A summary names its whole bucket as parents; recall does not walk through
// it, so the records it covers are not causally close to one another.
TEST_F(Summaries, RecallDoesNotWalkThroughASummary) {
  for (int i = 0; i < 300; ++i) remember(db, "t", "harbor crane shift " + std::to_string(i));
  summarize("t");
  List found = recall(db, "t", "harbor crane shift", {{"top_k", 50}});
  ASSERT_GT(found.size(), 10u);
  int far = 0;
  for (const Value& r : found) far += r.get("score_breakdown")->get("causal_proximity")->as_double() == 0.0;
  EXPECT_GE(far, static_cast<int>(found.size()) - 4);  // the seeds and the summary may be near
}

// Six-letter nonsense words: texts built from them share nothing.
std::string noise(std::mt19937& rng, int words) {
  std::string out;
  for (int w = 0; w < words; ++w) {
    if (w) out += ' ';
    for (int c = 0; c < 6; ++c) out += static_cast<char>('a' + rng() % 26);
  }
  return out;
}

class SkillDetection : public ::testing::TestWithParam<int> {
 protected:
  TempDir dir;
  OndrelDB db{dir.path()};
};

// Repeated work is one candidate, unrelated work none; with enough records
// the blocked comparison runs instead of the exact one, and finds the same.
TEST_P(SkillDetection, RepeatedWorkIsOneCandidate) {
  std::mt19937 rng(7);
  std::vector<std::string> repeated;
  for (int i = 0; i < GetParam(); ++i) {
    remember(db, "t", noise(rng, 10));
    if (i % (GetParam() / 4) == 0)
      repeated.push_back(remember(db, "t", "Ran the payments integration tests and fixed the flaky retry test in " +
                                               std::string(1, static_cast<char>('a' + repeated.size()))));
  }
  remember(db, "t", "Ran the payments integration tests and fixed the flaky retry test", {"skill"});
  List found = db.call("detect_skills", {"t"}, {{"hours", 1}, {"similarity_threshold", 0.85}}).as_list();
  ASSERT_EQ(found.size(), 1u) << to_json(found);
  const Value& c = found[0];
  EXPECT_EQ(c.get("occurrence_count")->as_int(), static_cast<int64_t>(repeated.size()));
  std::set<std::string> ids;
  for (const Value& id : c.get("event_ids")->as_list()) ids.insert(id.as_str());
  EXPECT_EQ(ids, std::set<std::string>(repeated.begin(), repeated.end()));
  EXPECT_GE(c.get("avg_similarity")->as_double(), 0.85);
  const std::string name = c.get("suggested_name")->as_str();
  EXPECT_EQ(std::count(name.begin(), name.end(), '-'), 2) << name;
  EXPECT_NE(c.get("description")->as_str().find("Seen 4 times in the last 1 hours"), std::string::npos);

  EXPECT_TRUE(db.call("detect_skills", {"t"}, {{"min_occurrences", 5}}).as_list().empty());
  if (GetParam() < 100) {  // every record alone is a cluster of one
    List all = db.call("detect_skills", {"t"}, {{"min_occurrences", 1}}).as_list();
    EXPECT_EQ(all.size(), static_cast<size_t>(GetParam()) + 1);
    EXPECT_EQ(all.back().get("occurrence_count")->as_int(), 1);
    EXPECT_EQ(all.back().get("avg_similarity")->as_double(), 1.0);
  }
  EXPECT_TRUE(db.call("detect_skills", {"other"}).as_list().empty());
}

INSTANTIATE_TEST_SUITE_P(WindowSizes, SkillDetection, ::testing::Values(40, 3000));

// Vectors stay in the feature log until the first detection reads them:
// records from before the reopen, written after it and written after the
// detection all count.
TEST(SkillDetectionAfterReopen, CountsRecordsOfEveryPeriod) {
  TempDir dir;
  std::mt19937 rng(11);
  const std::string work = "Ran the payments integration tests and fixed the flaky retry test in ";
  auto detected = [](OndrelDB& db) {
    List found = db.call("detect_skills", {"t"}, {{"hours", 1}, {"similarity_threshold", 0.85}}).as_list();
    return found.empty() ? int64_t{0} : found[0].get("occurrence_count")->as_int();
  };
  {
    OndrelDB db(dir.path());
    for (char c : {'a', 'b'}) {
      remember(db, "t", noise(rng, 10));
      remember(db, "t", work + c);
    }
  }
  OndrelDB db(dir.path());
  remember(db, "t", work + 'c');
  EXPECT_EQ(detected(db), 3);
  remember(db, "t", noise(rng, 10));
  remember(db, "t", work + 'd');
  EXPECT_EQ(detected(db), 4);
}

// An entry missing from the feature log (its append failed) is embedded
// again when the vectors are first read.
TEST(SkillDetectionAfterReopen, EmbedsAgainWhatTheLogLacks) {
  TempDir dir;
  OndrelDB db(dir.path());
  const std::string work = "Ran the payments integration tests and fixed the flaky retry test in ";
  for (char c : {'a', 'b', 'c'}) remember(db, "t", work + c);
  std::filesystem::resize_file(dir.path() + "/index-features.bin", 112);  // the header only
  List found = db.call("detect_skills", {"t"}, {{"hours", 1}, {"similarity_threshold", 0.85}}).as_list();
  ASSERT_EQ(found.size(), 1u);
  EXPECT_EQ(found[0].get("occurrence_count")->as_int(), 3);
}

}  // namespace
}  // namespace velk::testing
