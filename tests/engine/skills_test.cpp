// recall_skills on a real store: only skills, pinned skills always among the
// candidates, the budget respected, tenants apart.
#include <gtest/gtest.h>

#include "engine_test_support.h"

namespace velk::testing {
namespace {

// save writes an artifact record whose payload JSON holds a skill object with the name and
// description. By default its only tag is "skill" and its importance is 0.9. Its idempotency key
// is "skill:" plus the name. So a second save of the same name in the same tenant returns the
// first id when the content matches, and fails when the content differs.
Value save(OndrelDB& db, const std::string& tenant, const std::string& name, const std::string& description,
           List tags = {"skill"}, Value importance = 0.9) {
  return db.call("write", {},
                 {{"tenant_id", tenant},
                  {"mem_type", "artifact"},
                  {"payload", to_json(Object{{"skill", Object{{"name", name}, {"description", description}}}})},
                  {"tags", tags},
                  {"importance_hint", importance},
                  {"idempotency_key", "skill:" + name}});
}

// The names keep the order of recall, so front() is the best-ranked skill; each name is read from
// the skill object inside the payload string.
std::vector<std::string> names(const Value& records) {
  std::vector<std::string> out;
  for (const Value& r : records.as_list())
    out.push_back(parse_json(r.get("payload")->as_str()).get("skill")->get("name")->as_str());
  return out;
}

class SkillRecall : public ::testing::Test {
 protected:
  // The defaults: a budget of 2000 tokens in tenant "t", enough for every skill these tests save.
  Value recall_skills(const std::string& query, int64_t budget = 2000, const std::string& tenant = "t") {
    return db.call("recall_skills", {}, {{"query", query}, {"tenant_id", tenant}, {"budget_tokens", budget}});
  }
  TempDir dir;
  // The member order matters: dir is constructed before db, so its path exists when the store
  // opens there.
  OndrelDB db{dir.path()};
};

TEST_F(SkillRecall, FindsSkillsByParaphraseAndNothingElse) {
  save(db, "t", "deploy-staging", "Deploy the service to the staging cluster with helm and check the rollout");
  save(db, "t", "db-migration", "Write a reversible database schema migration and test the rollback");
  // This ordinary memory shares the deploy wording; the mem_type check below proves recall_skills
  // never returns it.
  remember(db, "t", "We deployed the service to staging with helm yesterday");
  Value found = recall_skills("how do I ship the service to staging?");
  ASSERT_FALSE(found.as_list().empty());
  EXPECT_EQ(names(found).front(), "deploy-staging");
  for (const Value& r : found.as_list()) {
    EXPECT_TRUE(r.get("score_breakdown")->is_object());
    EXPECT_EQ(r.get("mem_type")->as_str(), "artifact");
  }
  // The same query in a tenant with no skills finds nothing.
  EXPECT_TRUE(recall_skills("deploy", 2000, "elsewhere").as_list().empty());
}

TEST_F(SkillRecall, PinnedSkillsJoinUnrelatedQueriesAndTheBudgetHolds) {
  save(db, "t", "always", "Read the contributing guide first", {"skill", "pinned"});
  save(db, "t", "lint", "Run the linter before committing");
  // The pinned skill comes back for a query sharing no word with it, while the unrelated "lint"
  // skill does not.
  EXPECT_EQ(names(recall_skills("kubernetes helm chart")), std::vector<std::string>{"always"});
  // A skill's payload costs its characters / 4 tokens: about 20 here.
  EXPECT_EQ(recall_skills("linter guide", 25).as_list().size(), 1u);
  // With a budget of zero nothing fits, not even the pinned skill.
  EXPECT_TRUE(recall_skills("linter", 0).as_list().empty());
  // Every skill matches the listing query through its tag.
  EXPECT_EQ(recall_skills("list all skills", 8000).as_list().size(), 2u);
}

TEST_F(SkillRecall, ForgottenAndSupersededSkillsAreGone) {
  Value old_id = save(db, "t", "build-v1", "Build with make");
  Value new_id = save(db, "t", "build-v2", "Build with cmake and ninja");
  Value dropped = save(db, "t", "obsolete", "Build with autotools");
  // All three skills match "build"; after the supersede and the soft delete, only the newer one
  // remains.
  db.call("supersede", {old_id, new_id});
  db.call("soft_delete", {dropped});
  EXPECT_EQ(names(recall_skills("build")), std::vector<std::string>{"build-v2"});
}

TEST_F(SkillRecall, SkillKeysArePerTenant) {
  Value a = save(db, "a", "same", "one text");
  Value b = save(db, "b", "same", "another text");
  // Equal names in two tenants give two records, because the idempotency key holds per tenant.
  EXPECT_NE(a, b);
  EXPECT_EQ(save(db, "a", "same", "one text"), a);
  // The same name with a changed description is rejected; the prefix checked is the 25 characters
  // of "IdempotencyConflictError:".
  EXPECT_EQ(error_of([&] { save(db, "a", "same", "changed"); }).substr(0, 25), "IdempotencyConflictError:");
}

}  // namespace
}  // namespace velk::testing
